// location.cpp: redirect targets.
#include "server/routing/location.hpp"

#include "base/ascii.hpp"
#include "server/routing/urlcodec.hpp"

namespace tallywise::server {
namespace {

// Percent-escapes (lower-case digits, as the redirect answers have always written bytes outside
// ASCII) every byte that a browser would not take literally from a Location: bytes outside
// ASCII; the backslash, which browsers read as a slash (so /\host would be //host, another
// site); blanks and control characters, which browsers strip or drop (so /<TAB>/host would be
// //host too). Every other byte stays.
std::string escapeLocation(std::string_view in) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f || c == '\\') {
      out.push_back('%');
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string RedirectLocation(std::string_view target) {
  if (target.empty() || target.front() != '/') return escapeLocation(target);
  std::string_view path = target;
  std::string_view query;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q);
  }
  std::string cleaned = CleanPath(path);
  if (path.back() == '/' && cleaned.back() != '/') cleaned.push_back('/');
  cleaned.append(query);
  return escapeLocation(cleaned);
}

std::string TrailingSlashTarget(std::string_view path, std::string_view forwardedPrefix) {
  std::string p;
  std::string prefix = CleanPath(forwardedPrefix);
  if (prefix != ".") {
    // Only path characters survive, so the header can't smuggle a host, a query or an escape
    // into the Location; the leading slash keeps the target an absolute path.
    std::string safe = "/";
    for (char c : prefix) {
      bool keep = IsAsciiAlnum(c) || c == '/' || c == '-';
      if (!keep) continue;
      if (c == '/' && safe.back() == '/') continue;
      safe.push_back(c);
    }
    p = safe;
    p.push_back('/');
    p.append(path);
  } else {
    p.assign(path);
  }
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p.push_back('/');
  }
  return p;
}

std::string TrailingSlashLocation(std::string_view newPath, std::string_view rawQuery) {
  std::string target = EscapePath(newPath);
  if (!rawQuery.empty()) {
    target.push_back('?');
    target.append(rawQuery);
  }
  return RedirectLocation(target);
}

}  // namespace tallywise::server
