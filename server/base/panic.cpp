#include "server/base/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
  return FormatFrames(frames, count, 1 + skip);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Panic(std::string_view message) {
  std::string report = "panic: ";
  report += message;
  report += "\n\n";
  report += StackTrace(1);
  WriteAll(STDERR_FILENO, report);
  std::_Exit(2);
}

}  // namespace tallywise::server
