/*
 * Fills one Config from the environment it is given and stops at the first failure, so a caller
 * gets either a complete Config with an accepted TLS mode or an error.
 */
#include "config/config.hpp"

#include "config/secrets.hpp"

namespace tallywise::config {

Result<std::unique_ptr<Config>> LoadConfig(const base::Environment& environment) {
  auto read = [&environment](std::string_view name) {
    return environment.Get(name).value_or(std::string());
  };
  auto config = std::make_unique<Config>();
  config->DatabaseUser = read("TALLYWISE_DB_USER");
  config->DatabaseHost = read("TALLYWISE_DB_HOST");
  // Finding no password anywhere is not a failure: it becomes an empty string below.
  auto password = ReadSecret(environment, kDatabasePassword);
  if (!password) return Fail(password.error());
  config->DatabasePassword = std::move(*password).value_or(std::string());
  config->DatabaseName = read("TALLYWISE_DB_NAME");
  if (config->DatabaseName.empty()) config->DatabaseName = "tallywise";
  config->DatabaseSslMode = read("TALLYWISE_DB_SSLMODE");
  if (config->DatabaseSslMode.empty()) config->DatabaseSslMode = "disable";
  config->DatabaseSslRootCert = read("TALLYWISE_DB_SSLROOTCERT");
  const std::string& mode = config->DatabaseSslMode;
  // The default is already filled in, so an unset mode passes as "disable". The comparison is
  // exact: "Require" fails.
  if (mode != "disable" && mode != "require" && mode != "verify-full") {
    return Fail("TALLYWISE_DB_SSLMODE must be disable, require or verify-full, not \"" + mode +
                "\"");
  }
  if (mode == "verify-full" && config->DatabaseSslRootCert.empty()) {
    return Fail("TALLYWISE_DB_SSLMODE=verify-full needs TALLYWISE_DB_SSLROOTCERT, the CA file");
  }
  return config;
}

}  // namespace tallywise::config
