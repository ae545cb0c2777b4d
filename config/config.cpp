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
  auto password = ReadSecret(environment, kDatabasePassword);
  if (!password) return Fail(password.error());
  config->DatabasePassword = std::move(*password).value_or(std::string());
  config->DatabaseName = read("TALLYWISE_DB_NAME");
  if (config->DatabaseName.empty()) config->DatabaseName = "tallywise";
  return config;
}

}  // namespace tallywise::config
