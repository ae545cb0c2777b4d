#include "base/environment.hpp"

#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace tallywise::base {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    // getenv needs a terminated name; variable names are short.
    const std::string terminated(name);
    const char* value = std::getenv(terminated.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  bool IsTerminal(int fd) const override { return ::isatty(fd) == 1; }

  void Remove(std::string_view name) override {
    // unsetenv only takes the pointers out of `environ`; the strings stay where they are (for
    // the variables the process was started with, in the block /proc/PID/environ shows), so
    // they are found first and zeroed after.
    std::vector<char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        entries.push_back(*entry);
      }
    }
    const std::string terminated(name);
    ::unsetenv(terminated.c_str());
    for (char* entry : entries) ::explicit_bzero(entry, ::strlen(entry));
  }
};

}  // namespace

Environment& SystemEnvironment() {
  static ProcessEnvironment environment;
  return environment;
}

}  // namespace tallywise::base
