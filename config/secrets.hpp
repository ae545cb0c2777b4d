// secrets.hpp: the two secret settings, from the environment or from credential files, and
// their removal from the environment once read.
//
// TALLYWISE_TOKEN_KEY and TALLYWISE_DB_PASS are each read from their variable; when it is unset
// or empty and CREDENTIALS_DIRECTORY is set (systemd's LoadCredential=), from the file
// token-key resp. db-pass in that directory, one trailing newline dropped. After start-up has
// read both, ForgetSecrets removes the variables, so that neither /proc/PID/environ nor a core
// dump nor a child process holds them.
//
// Example:
//   auto key = config::ReadSecret(environment, config::kTokenKey);
//   if (!key) Panic(key.error().message);
//   config::ForgetSecrets(environment);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "tallywise.hpp"

namespace tallywise::config {

// Secret names one secret setting: its variable and its file under CREDENTIALS_DIRECTORY.
struct Secret {
  std::string_view variable;
  std::string_view credential;
};
inline constexpr Secret kTokenKey{"TALLYWISE_TOKEN_KEY", "token-key"};
inline constexpr Secret kDatabasePassword{"TALLYWISE_DB_PASS", "db-pass"};
inline constexpr std::string_view kCredentialsDirectory = "CREDENTIALS_DIRECTORY";

// ReadSecret returns the variable's value when it is set and not empty; else, when
// CREDENTIALS_DIRECTORY is set and not empty and the file exists, the file's content without
// one trailing newline; else nullopt. Fails, naming the file but never its content, when the
// file exists but cannot be read.
[[nodiscard]] Result<std::optional<std::string>> ReadSecret(const base::Environment& environment,
                                                            Secret secret);

// ForgetSecrets removes both secret variables from `environment` (base::Environment::Remove).
void ForgetSecrets(base::Environment& environment);

}  // namespace tallywise::config
