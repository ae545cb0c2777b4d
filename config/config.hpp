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
  std::string DatabasePassword;  // TALLYWISE_DB_PASS, default empty
  std::string DatabaseName;      // TALLYWISE_DB_NAME, default "tallywise"
};

// LoadConfig reads the four variables from `environment` in the order user, host, password,
// name; an unset variable reads as empty, and an empty name becomes "tallywise". Never fails; the
// error side exists so that start-up can check it like every other step.
[[nodiscard]] Result<std::unique_ptr<Config>> LoadConfig(
    const base::Environment& environment = base::SystemEnvironment());

}  // namespace tallywise::config
