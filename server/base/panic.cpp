/*
 * Turns the calling thread's stack into text and can end the process with it: Panic calls
 * StackTrace, which records at most 64 frames and has FormatFrames name them.
 */
#include "server/base/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "base/descriptor.hpp"

namespace tallywise::server {

std::string FormatFrames(void* const* frames, int count, int first) {
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  for (int i = first; i < count; ++i) {
    out += "\t";
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

std::string StackTrace(int skip) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  // The 1 drops StackTrace's own frame; Panic's skip of 1 makes it 2.
  return FormatFrames(frames, count, 1 + skip);
}

void Panic(std::string_view message) {
  std::string report = "panic: ";
  report += message;
  report += "\n\n";
  report += StackTrace(1);
  (void)base::WriteAll(STDERR_FILENO, report);  // nothing is left to tell of a failure
  std::_Exit(2);
}

}  // namespace tallywise::server
