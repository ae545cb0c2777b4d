#include "base/environment.hpp"

#include <unistd.h>

#include <cstdlib>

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
};

}  // namespace

const Environment& SystemEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace tallywise::base
