// trim.hpp: cutting bytes of a given set from either end of a text.
//
// The sets are named by where they come from, because protocols differ on what counts as
// white space: HTTP's optional white space is only blank and tab; header values as cookies and
// templates read them also drop CR and LF; the C library's isspace adds vertical tab and form
// feed. The result is a view into the argument.
//
// Example:
//   Trim("  a b\t", kHttpBlanks) == "a b";  TrimRight("line\r\n", kLineEnds) == "line"
#pragma once

#include <string_view>

namespace tallywise::base {

// Blank and tab: HTTP's optional white space (RFC 9110, OWS).
inline constexpr std::string_view kHttpBlanks = " \t";
// Blank, tab, CR and LF.
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";
// Every byte the C library's isspace(3) accepts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// CR and LF.
inline constexpr std::string_view kLineEnds = "\r\n";

// TrimLeft is `text` without the bytes of `set` at its start.
[[nodiscard]] constexpr std::string_view TrimLeft(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? text.substr(text.size()) : text.substr(first);
}

// TrimRight is `text` without the bytes of `set` at its end.
[[nodiscard]] constexpr std::string_view TrimRight(std::string_view text, std::string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

// Trim is `text` without the bytes of `set` at either end.
[[nodiscard]] constexpr std::string_view Trim(std::string_view text, std::string_view set) {
  return TrimRight(TrimLeft(text, set), set);
}

}  // namespace tallywise::base
