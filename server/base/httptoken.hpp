// httptoken.hpp: the bytes of an HTTP token (header and cookie names, media types) and the
// canonical spelling of header names.
//
//   IsToken("Content-Type") == true;  IsToken("bad name") == false
//   CanonicalHeaderKey("x-forwarded-for") == "X-Forwarded-For"
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace tallywise::server {

namespace httptoken_internal {
// One entry a byte: true for the bytes of an HTTP token. A table, since header names and media
// types are checked byte by byte on every request.
inline constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsAsciiAlnum(static_cast<char>(c));
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace httptoken_internal

// IsTokenByte reports whether `c` may stand in an HTTP token: an ASCII letter or digit or one of
// !#$%&'*+-.^_`|~. Controls, blanks, separators and bytes of 0x80 or above may not.
[[nodiscard]] constexpr bool IsTokenByte(char c) {
  return httptoken_internal::kTokenBytes[static_cast<unsigned char>(c)];
}

// IsMimeTokenByte reports whether `c` may stand in a MIME token (media types, their parameters
// and the header names inside a multipart body): the HTTP token bytes and also '{' and '}',
// which MIME does not count among its separators.
[[nodiscard]] constexpr bool IsMimeTokenByte(char c) {
  return IsTokenByte(c) || c == '{' || c == '}';
}

// IsToken reports whether `s` is a non-empty run of HTTP token bytes.
[[nodiscard]] constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// CanonicalizeHeaderKeyInPlace spells `name` canonically: an ASCII letter at the start or after a
// '-' in upper case, every other ASCII letter in lower case, all other bytes unchanged. It does
// not check that `name` is a token.
void CanonicalizeHeaderKeyInPlace(std::string& name);

// CanonicalHeaderKey is `name` spelt canonically ("content-type" -> "Content-Type"); a name that
// holds a byte other than a token byte is returned unchanged ("bad name" stays as it is). The empty
// name stays empty.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tallywise::server
