#include "config/config.hpp"

#include <cstdlib>

namespace tallywise::config {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

Result<std::unique_ptr<Config>> LoadConfig() {
  auto config = std::make_unique<Config>();
  config->DatabaseUser = Env("TALLYWISE_DB_USER");
  config->DatabaseHost = Env("TALLYWISE_DB_HOST");
  config->DatabasePassword = Env("TALLYWISE_DB_PASS");
  config->DatabaseName = Env("TALLYWISE_DB_NAME");
  if (config->DatabaseName.empty()) config->DatabaseName = "tallywise";
  return config;
}

}  // namespace tallywise::config
