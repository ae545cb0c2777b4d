// descriptor.hpp: writing to an open file descriptor.
//
// The logs, debug lines and panic reports all reach standard output or standard error through
// WriteAll, the one write loop of the program. Tests hand it the write end of a pipe.
//
// Example:
//   (void)base::WriteAll(STDERR_FILENO, report);  // diagnostics ignore a failed write
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace tallywise::base {

// WriteAll writes all of `bytes` to `fd`: in one write(2) when the file takes them at once (so
// that a line written by one thread is not interleaved with another's on a pipe, up to
// PIPE_BUF bytes, or on a terminal or regular file), else in as many as it needs. A write
// interrupted by a signal is repeated; a short write continues with the rest. Fails on the first
// other error with "write: <errno text>", after the bytes written before it. Thread-safe
// (concurrent calls on one descriptor may interleave their pieces when a write is cut short).
// Allocates only on failure.
[[nodiscard]] Status WriteAll(int fd, std::string_view bytes);

}  // namespace tallywise::base
