/*
 * Builds the texts written when a request fails: a dump of the request head with credentials
 * masked, and two reports that can carry such a dump. ClientGoneReport and PanicReport assemble
 * their own body, end it with the reset colour and pass it to Report, which adds the opening
 * colour, the time stamp and the final newline. IsClientGone classifies an error text by its
 * wording.
 */
#include "server/log/report.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "server/base/httptoken.hpp"
#include "server/log/logline.hpp"

namespace tallywise::server {
namespace {

// A header value as one dump line shows it: CR and LF become blanks, then blanks and tabs are
// trimmed from both ends.
void AppendValue(std::string& out, std::string_view value) {
  // Each CR and LF becomes its own blank, so "a\r\nb" turns into "a  b" and a value cannot start a
  // new line in the dump.
  std::string flat(value);
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  out += base::Trim(flat, base::kHttpBlanks);
}

// "YYYY/MM/DD HH:MM:SS " in local time: the stamp that starts every report.
void AppendReportStamp(std::string& out, std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // The stamp takes 20 bytes for a four-digit year, well within the buffer.
  std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  out.append(text, n);
}

std::string Report(std::chrono::system_clock::time_point now, std::string_view text) {
  std::string out = "\n\n\x1b[31m";
  AppendReportStamp(out, now);
  out += text;
  // The prefix means the string is never empty here, so back() is valid.
  if (out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::string DumpRequest(std::string_view method, std::string_view target,
                        std::string_view version, std::string_view host,
                        std::span<const HeaderField> headers) {
  std::string out;
  out += method;
  out += ' ';
  out += target;
  out += ' ';
  out += version;
  out += "\r\n";
  bool absolute = target.starts_with("http://") || target.starts_with("https://");
  if (!absolute && !host.empty()) {
    out += "Host: ";
    out += host;
    out += "\r\n";
  }

  struct Line {
    std::string key;
    // A view into the caller's header, valid during this call; only the canonical key is a new
    // string.
    std::string_view value;
    std::size_t order;
  };
  std::vector<Line> lines;
  lines.reserve(headers.size());
  std::string transferEncoding;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // The canonical spelling makes the skips, the sort and the masking below independent of the
    // received letter case: "AUTHORIZATION" is compared as "Authorization".
    std::string key = CanonicalHeaderKey(headers[i].name);
    if (key == "Host" || key == "Trailer") continue;
    if (key == "Transfer-Encoding") {
      // Several Transfer-Encoding fields are joined into one line, so "gzip" and "chunked" give
      // "gzip,chunked".
      if (!transferEncoding.empty()) transferEncoding += ',';
      transferEncoding += base::Trim(headers[i].value, base::kHttpBlanks);
      continue;
    }
    lines.push_back({std::move(key), headers[i].value, i});
  }
  if (!transferEncoding.empty()) {
    out += "Transfer-Encoding: ";
    out += transferEncoding;
    out += "\r\n";
  }
  // std::sort does not keep equal elements in order, so the received position breaks ties between
  // fields of the same name.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  });
  for (const Line& line : lines) {
    out += line.key;
    out += ": ";
    // Neither credentials nor the session cookie may reach the log.
    if (line.key == "Authorization" || line.key == "Proxy-Authorization" ||
        line.key == "Cookie") {
      out += '*';
    } else {
      AppendValue(out, line.value);
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool IsClientGone(std::string_view callAndError) {
  // Lowered first because the same error may be spelled "Broken pipe" or "broken pipe".
  const std::string lower = AsciiLowered(callAndError);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

std::string ClientGoneReport(std::chrono::system_clock::time_point now,
                             std::string_view errorText, std::string_view requestDump) {
  std::string text;
  // The 8 extra bytes cover the newline and the four-byte reset sequence.
  text.reserve(errorText.size() + requestDump.size() + 8);
  text += errorText;
  text += '\n';
  text += requestDump;
  text += kResetColour;
  return Report(now, text);
}

std::string PanicReport(std::chrono::system_clock::time_point now, bool withDump,
                        std::string_view requestDump, std::string_view what,
                        std::string_view stackTrace) {
  // The report carries the time twice, once in the stamp from Report and once here in the
  // access-log form with " - ".
  std::string text = "[Recovery] ";
  AppendLogTime(text, now);
  text += " panic recovered:\n";
  if (withDump) {
    text += requestDump;
    text += '\n';
  }
  text += what;
  text += '\n';
  text += stackTrace;
  text += kResetColour;
  return Report(now, text);
}

}  // namespace tallywise::server
