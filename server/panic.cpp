/*
 * Collects the current call stack as text, one tab-indented line per frame, and lets a fatal error
 * print it and end the process with status 2.
 */
#include "server/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

namespace tallywise::server {

std::string StackTrace(int skip) {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  // Index 0 is StackTrace itself; Panic passes 1 to leave out its own frame too.
  for (int i = 1 + skip; i < count; ++i) {
    out += "\t";
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  // The strings share the array's single allocation, so one free releases them.
  std::free(symbols);
  return out;
}

void Panic(std::string_view message) {
  std::string report = "panic: ";
  report += message;
  report += "\n\n";
  report += StackTrace(1);
  // One write, so that the report is never interleaved with other output.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(2);
}

}  // namespace tallywise::server
