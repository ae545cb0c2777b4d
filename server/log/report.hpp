// report.hpp: the request dump and the recovery reports written to standard error.
//
// The recovery step builds one whole report and writes it with one write, so reports of
// concurrent requests never interleave. Credentials never reach the report: every Authorization,
// Proxy-Authorization and Cookie value is dumped as "*".
//
// Example:
//   std::string dump = DumpRequest("GET", "/dashboard", "HTTP/1.1", "localhost:1323", fields);
//   std::string report = PanicReport(std::chrono::system_clock::now(), IsDebugging(), dump,
//                                    exception.what(), StackTrace());
//   ::write(STDERR_FILENO, report.data(), report.size());
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace tallywise::server {

// One request header as received (any letter case in the name).
struct HeaderField {
  std::string_view name, value;
};

// DumpRequest writes the request without its body: the request line "METHOD TARGET VERSION",
// a "Host" line (left out when `host` is empty or the target is an absolute URL), a
// "Transfer-Encoding" line when the request has one, then every other header as
// "Canonical-Name: value", sorted by canonical name in byte order (several values of one name in
// the order received; Host, Transfer-Encoding and Trailer not repeated). Values have CR and LF
// turned into blanks and are trimmed of blanks and tabs. Every Authorization,
// Proxy-Authorization and Cookie value is replaced by "*". Each line ends in CR LF, and an empty
// line ends the whole.
[[nodiscard]] std::string DumpRequest(std::string_view method, std::string_view target,
                                      std::string_view version, std::string_view host,
                                      std::span<const HeaderField> headers);

// The colour that ends every report.
inline constexpr std::string_view kResetColour = "\x1b[0m";

// IsClientGone says whether a failed network call, given as "call: error text" (for example
// "write: Broken pipe"), means that the client has gone: the text, in lower case, contains
// "broken pipe" or "connection reset by peer".
[[nodiscard]] bool IsClientGone(std::string_view callAndError);

// ClientGoneReport is the whole report for a client that went away during the answer:
//   "\n\n\x1b[31m" "YYYY/MM/DD HH:MM:SS " errorText "\n" requestDump "\x1b[0m" "\n"
// with `now` in local time.
[[nodiscard]] std::string ClientGoneReport(std::chrono::system_clock::time_point now,
                                           std::string_view errorText,
                                           std::string_view requestDump);

// PanicReport is the whole report for a handler that failed with an exception:
//   "\n\n\x1b[31m" "YYYY/MM/DD HH:MM:SS " "[Recovery] " "YYYY/MM/DD - HH:MM:SS"
//   " panic recovered:\n" [requestDump "\n" when withDump] what "\n" stackTrace "\x1b[0m" "\n"
// `withDump` is true in debug mode only. `now` in local time.
[[nodiscard]] std::string PanicReport(std::chrono::system_clock::time_point now, bool withDump,
                                      std::string_view requestDump, std::string_view what,
                                      std::string_view stackTrace);

}  // namespace tallywise::server
