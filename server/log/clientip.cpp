// clientip.cpp: IP address syntax and the proxy-trust rule of the access log.
#include "server/log/clientip.hpp"

#include "base/ascii.hpp"
#include "base/trim.hpp"

namespace tallywise::server {
namespace {

bool IPv4(std::string_view s) {
  int fields = 0, value = 0, digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return false;  // a leading zero
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || i + 1 == s.size() || fields == 3) return false;
      ++fields;
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  return fields == 3 && digits > 0;
}

bool IPv6(std::string_view s) {
  int groups = 0;  // 16-bit groups parsed so far (an IPv4 tail counts as two)
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (groups < 8) {
    std::size_t digits = 0;
    while (digits < s.size() && IsHexDigit(s[digits])) {
      if (++digits > 4) return false;
    }
    if (digits == 0) return false;
    if (digits < s.size() && s[digits] == '.') {
      // A dotted IPv4 address may stand for the last two groups.
      if ((!ellipsis && groups != 6) || groups + 2 > 8 || !IPv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    ++groups;
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  // "::" must stand for at least one group of zeros; without it all eight must be there.
  return ellipsis ? groups < 8 : groups == 8;
}

// The first item of a forwarding header, when every item is an IP address.
std::string_view ForwardedClient(std::string_view header) {
  if (header.empty()) return {};
  std::string_view first;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = header.find(',', start);
    std::string_view item = base::Trim(header.substr(start, comma - start), base::kAsciiSpace);
    if (!ParseIP(item)) return {};
    if (start == 0) first = item;
    if (comma == std::string_view::npos) return first;
    start = comma + 1;
  }
}

}  // namespace

bool ParseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') return IPv4(s);
    if (c == ':') return IPv6(s);  // a zone ("%eth0") fails there as a stray character
  }
  return false;
}

std::string ClientIP(std::string_view peerIP, bool peerIsIPv4, std::string_view xForwardedFor,
                     std::string_view xRealIP) {
  if (peerIsIPv4) {
    for (std::string_view header : {xForwardedFor, xRealIP}) {
      std::string_view client = ForwardedClient(header);
      if (!client.empty()) return std::string(client);
    }
  }
  return std::string(peerIP);
}

}  // namespace tallywise::server
