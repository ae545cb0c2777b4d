// The run mode and the debug lines that depend on it.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "server/engine/engine.hpp"
#include "server/base/panic.hpp"

namespace tallywise::server {

namespace {

std::atomic<Mode> currentMode{Mode::kDebug};

}  // namespace

void InitMode() {
  const char* value = std::getenv("TALLYWISE_MODE");
  const std::string_view mode = value == nullptr ? std::string_view() : value;
  if (mode.empty() || mode == "debug") {
    SetMode(Mode::kDebug);
  } else if (mode == "release") {
    SetMode(Mode::kRelease);
  } else if (mode == "test") {
    SetMode(Mode::kTest);
  } else {
    Panic("tallywise mode unknown: " + std::string(mode) + " (available mode: debug release test)");
  }
}

void SetMode(Mode mode) { currentMode.store(mode, std::memory_order_relaxed); }

Mode RunMode() { return currentMode.load(std::memory_order_relaxed); }

void DebugPrint(std::string_view line) {
  if (!IsDebugging()) return;
  std::string out = "[tallywise-debug] ";
  out.append(line);
  if (out.back() != '\n') out.push_back('\n');
  // One write, so that debug lines never interleave with access-log lines.
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tallywise::server
