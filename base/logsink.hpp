// logsink.hpp: where the process's own output goes: the access log and debug lines on the
// output stream, panic and stop reports on the error stream.
//
// Everything that writes a log line takes a LogSink; the process uses StandardStreams()
// (descriptors 1 and 2), tests a FakeLogSink (base/fakes.hpp) whose text they compare.
//
// Example:
//   env.log.Write(base::LogStream::kOut, line);  // a failed write is ignored
#pragma once

#include <string_view>

namespace tallywise::base {

enum class LogStream { kOut, kErr };

class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  virtual ~LogSink() = default;

  // Write appends `text` to `stream` as one piece: text written by one call is never
  // interleaved with another call's (for the standard streams: up to what the descriptor
  // takes in one write). A failure is swallowed: logging never stops the program.
  // Thread-safe.
  virtual void Write(LogStream stream, std::string_view text) = 0;
};

// StandardStreams writes kOut to standard output and kErr to standard error through
// base::WriteAll. The returned object lives for the whole process; thread-safe.
[[nodiscard]] LogSink& StandardStreams();

}  // namespace tallywise::base
