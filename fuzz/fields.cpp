// Fuzz target: the header-field codecs of the framework on hostile text, with the properties
// their contracts promise checked on every input.
//
// The first byte picks the codec; the rest is its input:
//   0  Cookie header values, one per line, and a cookie name after the last line break
//      (FindCookie), and a Set-Cookie value made from the same text (FormatSetCookie)
//   1  URL paths and query components (PathUnescape, QueryUnescape, the escapes, CleanPath)
//   2  redirect locations (RedirectLocation, TrailingSlashTarget, TrailingSlashLocation)
//   3  a Range header against a file size taken from the next four bytes (ParseRange and
//      PlanRanges)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/request/cookie.hpp"
#include "server/response/status.hpp"
#include "server/routing/location.hpp"
#include "server/files/ranges.hpp"
#include "server/routing/urlcodec.hpp"

namespace {

using namespace tallywise::server;

// A broken promise is a finding: abort, so that libFuzzer keeps the input.
void Require(bool holds) {
  if (!holds) std::abort();
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) return lines;
    text.remove_prefix(newline + 1);
  }
}

void Cookies(std::string_view input) {
  std::vector<std::string_view> lines = Lines(input);
  const std::string_view name = lines.back();
  lines.pop_back();
  if (auto value = FindCookie(lines, name)) {
    // The value views one of the headers and holds only cookie-octets.
    for (char c : *value) Require(c >= 0x20 && c < 0x7f && c != ';' && c != '\\');
  }
  const std::string set = FormatSetCookie(name, input, 3600, input, true);
  // No header splitting, whatever the value and path hold.
  for (char c : set) Require(c != '\r' && c != '\n' && c != '\0');
}

void Urls(std::string_view input) {
  std::string path;
  if (PathUnescape(input, path)) {
    // Escaping a decoded path and decoding it again gives it back.
    std::string again;
    Require(PathUnescape(EscapePath(path), again) && again == path);
  } else {
    Require(path.empty());
  }
  if (auto query = QueryUnescape(input)) {
    Require(QueryUnescape(QueryEscape(*query)) == query);
  }
  const std::string clean = CleanPath(input);
  Require(!clean.empty() && CleanPath(clean) == clean);
  (void)HTMLEscape(input);
  for (unsigned char c : HexEscapeNonASCII(input)) Require(c < 0x80);
}

void Locations(std::string_view input) {
  const std::size_t newline = input.find('\n');
  const std::string_view first = input.substr(0, newline);
  const std::string_view second =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  // No location names another host as browsers read it: they take a backslash for a slash and
  // drop blanks and control characters, so none of those is left, and the text does not begin
  // with two slashes.
  const auto requireLocal = [](std::string_view location) {
    for (unsigned char c : location) Require(c > 0x20 && c < 0x7f && c != '\\');
    Require(!location.starts_with("//"));
  };
  const std::string location = RedirectLocation(input);
  requireLocal(location);
  (void)RedirectBody(location, 301);
  const std::string target = TrailingSlashTarget(first, second);
  const std::string slashLocation = TrailingSlashLocation(target, second);
  requireLocal(slashLocation);
}

void Ranges(std::string_view input) {
  if (input.size() < 4) return;
  std::int64_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(input[i]);
  const std::string_view header = input.substr(4);
  (void)ParseRange(header, size);
  const RangePlan plan = PlanRanges(header, size, "text/plain", "B");
  Require(plan.status == 200 || plan.status == 206 || plan.status == 416);
  std::int64_t length = static_cast<std::int64_t>(plan.tail.size());
  std::string partHeader;
  for (std::size_t i = 0; i < plan.slices.size(); ++i) {
    const ByteRange& slice = plan.slices[i];
    Require(slice.start >= 0 && slice.length >= 0 && slice.start + slice.length <= size);
    PartHeader(plan, i, partHeader);
    length += static_cast<std::int64_t>(partHeader.size()) + slice.length;
  }
  // Never more parts than the bound; the announced length is what the parts add up to.
  Require(plan.slices.size() <= kMaxRanges);
  Require(length == plan.contentLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Cookies(input); break;
    case 1: Urls(input); break;
    case 2: Locations(input); break;
    default: Ranges(input); break;
  }
  return 0;
}
