// logline.hpp: the text of the access log, one line per request plus its error lines.
//
// The engine's access-log step gathers the pieces of a finished request into a LogLine and
// appends its text to a buffer it reuses, then writes the buffer with one write.
//
// Example (ColoursWanted is in terminal.hpp):
//   std::string out;  // kept by the caller between requests
//   out.clear();
//   AppendLogLine(out, LogLine{end, 200, latency, ip, "GET", "/login", "a=1", {}},
//                 ColoursWanted(env.environment));
//   //  [tallywise] 2024/05/01 - 13:04:05 | 200 |      1.5ms |       10.1.2.3 | GET     "/login?a=1"
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tallywise::server {

// The pieces of one access-log line. The views must stay valid during AppendLogLine only.
struct LogLine {
  std::chrono::system_clock::time_point end;  // when the request finished
  int status;
  std::chrono::nanoseconds latency;
  std::string_view clientIP, method, path, rawQuery;
  std::span<const tallywise::Error> errors;  // attached errors, in order
};

// AppendLogLine appends the request's line and one "Error #NN: text" line per attached error to
// `out`. The time is local time; latency over a minute is cut to whole seconds. `colours` adds
// the status and method colours. Allocates nothing beyond `out` growing. Thread-safe.
void AppendLogLine(std::string& out, const LogLine& line, bool colours);

// AppendLogTime appends `t` as local time in the log's form "YYYY/MM/DD - HH:MM:SS".
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace tallywise::server
