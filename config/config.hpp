// config.hpp: the database settings, read from the environment once at start-up.
#pragma once

#include <memory>
#include <string>

#include "base/environment.hpp"
#include "tallywise.hpp"

namespace tallywise::config {

// The database settings. Values are taken exactly as set: no trimming, no checks.
struct Config {
  std::string DatabaseUser;      // TALLYWISE_DB_USER, default empty
  std::string DatabaseHost;      // TALLYWISE_DB_HOST (host:port), default empty
  std::string DatabasePassword;  // TALLYWISE_DB_PASS or the credential db-pass, default empty
  std::string DatabaseName;      // TALLYWISE_DB_NAME, default "tallywise"
};

// LoadConfig reads the four variables from `environment` in the order user, host, password,
// name; an unset variable reads as empty, and an empty name becomes "tallywise". The password
// comes from the credential file db-pass when its variable is unset or empty (secrets.hpp).
// Fails only when that file exists but cannot be read.
[[nodiscard]] Result<std::unique_ptr<Config>> LoadConfig(
    const base::Environment& environment = base::SystemEnvironment());

}  // namespace tallywise::config
