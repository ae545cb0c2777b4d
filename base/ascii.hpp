// ascii.hpp: ASCII case folding, as protocol names (HTTP header names and tokens, HTML tag and
// attribute names, URL schemes, file extensions) need it.
//
// Only the 26 letters A-Z change; every other byte, and every byte of 0x80 or above, is left as
// it is, whatever the process's locale says.
//
//   AsciiLower('Q') == 'q';  EqualFold("Content-Type", "content-TYPE");
//   StartsWithFold("Bearer abc", "bearer ");  AsciiLowered("ENOENT") == "enoent"
#pragma once

#include <string>
#include <string_view>

namespace tallywise {

// AsciiLower is `c` with an ASCII upper-case letter turned into its lower-case letter.
[[nodiscard]] constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// AsciiUpper is `c` with an ASCII lower-case letter turned into its upper-case letter.
[[nodiscard]] constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// AsciiLowerInPlace lower-cases the ASCII letters of `text`.
constexpr void AsciiLowerInPlace(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

// AsciiLowered is `text` with its ASCII letters in lower case.
[[nodiscard]] inline std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  AsciiLowerInPlace(out);
  return out;
}

// EqualFold reports whether a and b are equal when ASCII letters are compared without case.
[[nodiscard]] constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// StartsWithFold reports whether `text` begins with `prefix`, ASCII letters compared without case.
[[nodiscard]] constexpr bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace tallywise
