// config.hpp: the database settings, read from the environment once at start-up.
#pragma once

#include <memory>
#include <string>

#include "base/environment.hpp"
#include "tallywise.hpp"

namespace tallywise::config {

// The database settings. Values are taken exactly as set: no trimming; only the TLS settings
// are checked.
struct Config {
  std::string DatabaseUser;      // TALLYWISE_DB_USER, default empty
  std::string DatabaseHost;      // TALLYWISE_DB_HOST (host:port), default empty
  std::string DatabasePassword;  // TALLYWISE_DB_PASS or the credential db-pass, default empty
  std::string DatabaseName;      // TALLYWISE_DB_NAME, default "tallywise"
  // TALLYWISE_DB_SSLMODE: "disable" (the default, also when empty), "require" (TLS without a
  // certificate check) or "verify-full" (TLS, the certificate checked against
  // TALLYWISE_DB_SSLROOTCERT and the host name of TALLYWISE_DB_HOST).
  std::string DatabaseSslMode;
  std::string DatabaseSslRootCert;  // TALLYWISE_DB_SSLROOTCERT, a CA file (PEM)
};

// LoadConfig reads the variables from `environment` in the order user, host, password, name,
// then the TLS settings; an unset variable reads as empty, an empty name becomes "tallywise" and
// an empty mode "disable". The password comes from the credential file db-pass when its
// variable is unset or empty (secrets.hpp). Fails when that file exists but cannot be read, when
// the mode is none of the three, or when it is "verify-full" without a CA file (a check without
// a trust anchor would trust nothing).
[[nodiscard]] Result<std::unique_ptr<Config>> LoadConfig(
    const base::Environment& environment = base::SystemEnvironment());

}  // namespace tallywise::config
