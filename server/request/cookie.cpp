// cookie.cpp: Cookie header reading and Set-Cookie writing.
#include "server/request/cookie.hpp"

#include <fmt/format.h>

#include "base/trim.hpp"
#include "server/base/httptoken.hpp"
#include "server/routing/urlcodec.hpp"

namespace tallywise::server {
namespace {

// Blanks and commas inside a value are accepted; the excluded quote is the reason enclosing quotes
// must be removed before this check.
bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}


}  // namespace

std::optional<std::string_view> FindCookie(std::span<const std::string_view> cookieHeaders,
                                           std::string_view name) {
  for (std::string_view line : cookieHeaders) {
    line = base::Trim(line, base::kBlanksAndLineEnds);
    while (!line.empty()) {
      std::string_view part;
      std::size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        // Dropping the semicolon along with the piece shortens the line on each pass, so the loop
        // ends even on a run of semicolons.
        line.remove_prefix(semi + 1);
      }
      part = base::Trim(part, base::kBlanksAndLineEnds);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      // Without '=' the count is npos, and substr then yields the whole piece as the key.
      std::string_view key = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{}
                                                            : part.substr(eq + 1);
      // The key is not trimmed again, so "name =z" has the key "name " and does not match.
      if (key != name || !IsToken(key)) continue;
      // The size test keeps a lone quote from counting as both ends; it stays in the value and
      // fails the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char c : value) {
        if (!IsCookieValueByte(c)) {
          valid = false;
          break;
        }
      }
      // A malformed value does not end the search: a later cookie of the same name can still be
      // returned.
      if (valid) return value;
    }
  }
  return std::nullopt;
}

std::string FormatSetCookie(std::string_view name, std::string_view value, int maxAge,
                            std::string_view path, bool httpOnly) {
  if (!IsToken(name)) return {};
  std::string out;
  // The fixed text takes at most 38 bytes with a ten-digit age; only escaping can outgrow the
  // reservation.
  out.reserve(name.size() + value.size() + path.size() + 40);
  out.append(name);
  out.push_back('=');
  out += QueryEscape(value);
  out += "; Path=";
  for (unsigned char c : path) {
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  if (maxAge > 0) {
    out += fmt::format("; Max-Age={}", maxAge);
  } else if (maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (httpOnly) out += "; HttpOnly";
  return out;
}

}  // namespace tallywise::server
