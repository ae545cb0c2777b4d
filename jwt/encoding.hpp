// encoding.hpp: the byte-level pieces of a session token: unpadded base64url segments and the
// HTML-safe JSON string form of the claims.
//
// Example:
//   std::string segment = EncodeSegment(R"({"alg":"HS256","typ":"JWT"})");
//   tallywise::Result<std::string> bytes = DecodeSegment(segment);  // the JSON text again
#pragma once

#include <string>
#include <string_view>

#include "tallywise.hpp"

namespace tallywise::jwt {

// EncodeSegment returns `bytes` in base64url (RFC 4648 section 5) without padding characters.
[[nodiscard]] std::string EncodeSegment(std::string_view bytes);

// DecodeSegment decodes base64url after restoring the padding characters a segment leaves off.
// Decoding is strict: only the URL-safe alphabet, padding only at the end, and the unused bits
// of the last character zero. Fails with "jwt: illegal base64 data at input byte N", N the
// offset of the first bad character (counted in the padded text, which only adds characters at
// the end).
[[nodiscard]] Result<std::string> DecodeSegment(std::string_view segment);

// AppendJsonString appends `text` as a JSON string, quotes included, escaped so that it is safe
// inside HTML too: quotation mark and backslash with a backslash; newline, carriage return and
// tab as \n \r \t; other control characters as \u00XX (lower-case hex); <, > and & as \u003c,
// \u003e and \u0026; U+2028 and U+2029 as \u2028 and \u2029; and each byte that is not part of a
// valid UTF-8 sequence as \ufffd. Everything else is copied.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tallywise::jwt
