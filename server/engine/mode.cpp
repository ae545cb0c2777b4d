// The run mode and the debug lines that depend on it.
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/descriptor.hpp"
#include "server/engine/engine.hpp"
#include "server/base/panic.hpp"

namespace tallywise::server {

namespace {

std::atomic<Mode> currentMode{Mode::kDebug};

}  // namespace

void InitMode(const base::Environment& environment) {
  const std::string mode = environment.Get("TALLYWISE_MODE").value_or(std::string());
  if (mode.empty() || mode == "debug") {
    SetMode(Mode::kDebug);
  } else if (mode == "release") {
    SetMode(Mode::kRelease);
  } else if (mode == "test") {
    SetMode(Mode::kTest);
  } else {
    Panic("tallywise mode unknown: " + mode + " (available mode: debug release test)");
  }
}

void SetMode(Mode mode) { currentMode.store(mode, std::memory_order_relaxed); }

Mode RunMode() { return currentMode.load(std::memory_order_relaxed); }

void DebugPrint(std::string_view line) {
  if (!IsDebugging()) return;
  std::string out = "[tallywise-debug] ";
  out.append(line);
  if (out.back() != '\n') out.push_back('\n');
  // One write, so that debug lines never interleave with access-log lines. A failed write is
  // ignored: diagnostics never stop the program.
  (void)base::WriteAll(STDOUT_FILENO, out);
}

}  // namespace tallywise::server
