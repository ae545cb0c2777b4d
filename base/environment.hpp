// environment.hpp: what the process was started with: its environment variables and whether
// its standard descriptors are terminals.
//
// Code that reads a variable takes an Environment; start-up passes SystemEnvironment(), tests
// a FakeEnvironment (base/fakes.hpp) with exactly the variables a case needs.
//
// Example:
//   std::optional<std::string> mode = environment.Get("TALLYWISE_MODE");
//   if (!mode || mode->empty()) ...  // unset or empty
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallywise::base {

class Environment {
 public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  virtual ~Environment() = default;

  // Get returns the value of the variable `name`, or std::nullopt when it is unset. An empty
  // value is returned as an empty string. Thread-safe for readers.
  [[nodiscard]] virtual std::optional<std::string> Get(std::string_view name) const = 0;

  // IsTerminal tells whether the open descriptor `fd` refers to a terminal.
  [[nodiscard]] virtual bool IsTerminal(int fd) const = 0;

  // Remove takes the variable `name` out of the environment, so that nothing read later (a
  // child process, /proc/PID/environ, a core dump) holds its value: the process's own removes
  // every `name=value` entry and overwrites its bytes in place with zeros, including those of
  // the block the process was started with. Not thread-safe: call it at start-up, before any
  // thread that reads the environment exists.
  virtual void Remove(std::string_view name) = 0;
};

// SystemEnvironment is the process's own environment (getenv(3), isatty(3), unsetenv(3)). The
// returned object lives for the whole process. Reading it is thread-safe as long as nothing
// changes the environment at the same time (setenv(3) and Remove are not); this program changes
// it only at start-up.
[[nodiscard]] Environment& SystemEnvironment();

}  // namespace tallywise::base
