// panic.hpp: ending the process on a start-up failure, and stack traces for reports.
// Writes to a descriptor go through base::WriteAll (base/descriptor.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tallywise::server {

// Panic writes "panic: " + message, an empty line and a stack trace of the caller to standard
// error in one write, then ends the process with exit status 2.
[[noreturn]] void Panic(std::string_view message);

// StackTrace returns the current thread's call stack, one frame per line, skipping `skip`
// innermost frames besides its own.
[[nodiscard]] std::string StackTrace(int skip = 0);

// FormatFrames turns frames recorded by backtrace(3) into the same text, from frame `first` on.
[[nodiscard]] std::string FormatFrames(void* const* frames, int count, int first);

}  // namespace tallywise::server
