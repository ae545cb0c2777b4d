// secrets.cpp: reading a secret from its variable or its credential file.
#include "config/secrets.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace tallywise::config {

namespace {

// A secret file larger than this is no key or password, and is refused.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

// ReadFile reads the whole of `path`: nullopt when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "no secret". Other failures, such as a denied permission, are
    // reported, so that a wrong setup does not pass for an unset secret.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(fmt::format("cannot open {}: {}", path, ::strerror(errno)));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      ::explicit_bzero(content.data(), content.size());
      return Fail(fmt::format("cannot read {}: {}", path, ::strerror(error)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so content never grows past the limit by more than one 4,096-byte
    // buffer. A file of exactly 65,536 bytes is accepted.
    if (content.size() > kMaxSecretBytes) {
      ::close(fd);
      ::explicit_bzero(content.data(), content.size());
      ::explicit_bzero(buffer, sizeof buffer);
      return Fail(fmt::format("{} is larger than {} bytes", path, kMaxSecretBytes));
    }
  }
  ::close(fd);
  ::explicit_bzero(buffer, sizeof buffer);
  return std::optional<std::string>(std::move(content));
}

}  // namespace

Result<std::optional<std::string>> ReadSecret(const base::Environment& environment,
                                              Secret secret) {
  std::optional<std::string> value = environment.Get(secret.variable);
  if (value && !value->empty()) return value;
  std::optional<std::string> directory = environment.Get(kCredentialsDirectory);
  if (!directory || directory->empty()) return std::optional<std::string>();
  auto content = readFile(fmt::format("{}/{}", *directory, secret.credential));
  // An error and a missing file both go back unchanged; past this line there is a string to trim.
  if (!content || !*content) return content;
  if ((*content)->ends_with('\n')) (*content)->pop_back();
  return content;
}

// Call this only after both secrets are read: a later ReadSecret finds no variable and can only
// turn to the credential file.
void ForgetSecrets(base::Environment& environment) {
  environment.Remove(kTokenKey.variable);
  environment.Remove(kDatabasePassword.variable);
}

}  // namespace tallywise::config
