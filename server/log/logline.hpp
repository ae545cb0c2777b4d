// logline.hpp: the text of the access log, one line per request plus its error lines.
//
// The engine's access-log step gathers the pieces of a finished request into a LogLine and
// appends its text to a buffer it reuses, then writes the buffer with one write.
//
// Example:
//   std::string out;  // kept by the caller between requests
//   out.clear();
//   AppendLogLine(out, LogLine{end, 200, latency, ip, "GET", "/login", "a=1", {}}, ColoursWanted());
//   //  [tallywise] 2024/05/01 - 13:04:05 | 200 |      1.5ms |       10.1.2.3 | GET     "/login?a=1"
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tallywise::server {

// FormatDuration writes `d` the way durations are shown in the log: "0s", "250ns", "1.5µs",
// "1.5ms", "2.5s", "1m30s", "1h2m3s" (a fraction of at most nine digits, no trailing zeros;
// negative durations carry a leading "-").
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);
// AppendDuration is FormatDuration appending to `out` without a temporary.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// AppendQuoted appends `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// code points that are not printable; printable non-ASCII characters are kept as they are.
void AppendQuoted(std::string& out, std::string_view s);

// ParseIP says whether `s` is an IPv4 address in dotted decimal (no leading zeros) or an IPv6
// address in text form (with "::" and a trailing dotted IPv4 part allowed; no zone).
[[nodiscard]] bool ParseIP(std::string_view s);

// ClientIP is the address the log shows for a request. When the peer is an IPv4 address (every
// IPv4 peer is trusted as a proxy), the first item of X-Forwarded-For, else of X-Real-IP, is
// taken, provided that the header is a comma-separated list whose every item, trimmed of blanks,
// is an IP address. Otherwise the peer's own address `peerIP`, unchanged.
[[nodiscard]] std::string ClientIP(std::string_view peerIP, bool peerIsIPv4,
                                   std::string_view xForwardedFor, std::string_view xRealIP);

// ColoursWanted is true when standard output is a terminal and TERM is not "dumb". Decided on
// the first call and cached; call it once before serving begins. Thread-safe.
[[nodiscard]] bool ColoursWanted();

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
