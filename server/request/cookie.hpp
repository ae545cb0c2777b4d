// cookie.hpp: reading the Cookie request header and writing Set-Cookie values.
//
// Example:
//   std::string_view headers[] = {"a=1; authentication=\"tok\""};
//   FindCookie(headers, "authentication");           // "tok"
//   FormatSetCookie("authentication", "", -1, "/", true);
//   // "authentication=; Path=/; Max-Age=0; HttpOnly"
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallywise::server {

// The value of the first well-formed cookie called `name` among the request's Cookie header
// values, in order. Each header is split at ';' and every piece trimmed of blanks, tabs, CR
// and LF; a piece is "name=value" (or a bare name, with an empty value). A cookie counts when
// its name is a valid token and its value, after removing one pair of enclosing double quotes,
// holds only bytes 0x20..0x7e other than '"', ';' and '\\'. The value is returned raw (not
// unescaped) as a view into `cookieHeaders`; nullopt when no cookie qualifies.
[[nodiscard]] std::optional<std::string_view> FindCookie(
    std::span<const std::string_view> cookieHeaders, std::string_view name);

// A Set-Cookie header value: name + "=" + QueryEscape(value) + "; Path=" + path, then
// "; Max-Age=N" when maxAge > 0, "; Max-Age=0" when maxAge < 0 (delete) and nothing when 0,
// then "; HttpOnly" when httpOnly. Bytes of `path` below 0x20, from 0x7f, and ';' are dropped
// (no header splitting). Empty when `name` is not a valid token; send no header then.
[[nodiscard]] std::string FormatSetCookie(std::string_view name, std::string_view value,
                                          int maxAge, std::string_view path, bool httpOnly);

}  // namespace tallywise::server
