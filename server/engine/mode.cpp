// The run mode and the debug lines that depend on it.
#include <atomic>
#include <string>

#include "base/logsink.hpp"
#include "server/engine/engine.hpp"
#include "server/base/panic.hpp"

namespace tallywise::server {

namespace {

std::atomic<Mode> currentMode{Mode::kDebug};
// Where debug lines go; null until InitMode, meaning standard output.
std::atomic<base::LogSink*> debugLog{nullptr};

}  // namespace

void InitMode(const base::Env& env) {
  debugLog.store(&env.log, std::memory_order_release);
  const std::string mode = env.environment.Get("TALLYWISE_MODE").value_or(std::string());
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
  base::LogSink* log = debugLog.load(std::memory_order_acquire);
  (log != nullptr ? *log : base::StandardStreams()).Write(base::LogStream::kOut, out);
}

}  // namespace tallywise::server
