// urlcodec.hpp: percent-encoding of URL paths and query components, path cleaning, and the
// small text escapes the framework needs for redirects and listings.
//
// Example:
//   std::string path;
//   if (!PathUnescape("/budget/a%20b", path)) ...;   // path == "/budget/a b"
//   QueryEscape("a b&c") == "a+b%26c";
//   CleanPath("/a/./b/../c//") == "/a/c";
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallywise::server {

// Decodes the percent escapes of a request path into `out` (replacing its contents). '+' stays
// as it is. False, with `out` empty, when a '%' is not followed by two hexadecimal digits.
[[nodiscard]] bool PathUnescape(std::string_view in, std::string& out);

// Escapes `in` as a URL query component: ASCII letters, digits and - _ . ~ stay, a blank
// becomes '+', every other byte becomes '%' and two upper-case hexadecimal digits.
[[nodiscard]] std::string QueryEscape(std::string_view in);

// Decodes a query component: '+' becomes a blank, "%XX" its byte. nullopt when a '%' is not
// followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> QueryUnescape(std::string_view in);

// Escapes a decoded URL path for use in a URL: letters, digits, - _ . ~ and $ & + , / : ; = @
// stay, every other byte (including '?', '%', blanks and bytes outside ASCII) becomes "%XX"
// with upper-case digits.
[[nodiscard]] std::string EscapePath(std::string_view path);

// The shortest path equivalent to `path` by purely lexical processing: doubled slashes become
// one, "." segments go, ".." segments remove the segment before them (and are dropped at the
// root), a trailing slash goes (except for "/"). An empty result is ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
[[nodiscard]] std::string HTMLEscape(std::string_view in);

// Replaces every byte outside ASCII by '%' and its value in lower-case hexadecimal digits
// (as the redirect answers of the framework have always written them); other bytes stay.
[[nodiscard]] std::string HexEscapeNonASCII(std::string_view in);

}  // namespace tallywise::server
