// ascii.hpp: ASCII case folding, as protocol names (HTTP header names and tokens, HTML tag and
// attribute names, URL schemes, file extensions) need it.
//
// Only the 26 letters A-Z change; every other byte, and every byte of 0x80 or above, is left as
// it is, whatever the process's locale says.
//
//   AsciiLower('Q') == 'q';  EqualFold("Content-Type", "content-TYPE");
//   StartsWithFold("Bearer abc", "bearer ");  AsciiLowered("ENOENT") == "enoent"
//   HexDigitValue('b') == 11;  HexDigitValue('g') == -1;  LowerHexDigit(11) == 'b'
#pragma once

#include <string>
#include <string_view>

namespace tallywise {

// IsAsciiLetter reports whether `c` is one of A-Z or a-z.
[[nodiscard]] constexpr bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// IsAsciiDigit reports whether `c` is one of 0-9.
[[nodiscard]] constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// IsAsciiAlnum reports whether `c` is an ASCII letter or digit.
[[nodiscard]] constexpr bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

// IsUrlUnreserved reports whether `c` stands for itself in every part of a URL: an ASCII letter
// or digit or one of -._~.
[[nodiscard]] constexpr bool IsUrlUnreserved(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// HexDigitValue is the value 0-15 of the hexadecimal digit `c` (either case), -1 for any other
// byte.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IsHexDigit reports whether `c` is a hexadecimal digit, 0-9, a-f or A-F.
[[nodiscard]] constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// LowerHexDigit and UpperHexDigit are the hexadecimal digit of the low four bits of `value`,
// in lower or upper case.
[[nodiscard]] constexpr char LowerHexDigit(unsigned value) {
  return "0123456789abcdef"[value & 0xF];
}
[[nodiscard]] constexpr char UpperHexDigit(unsigned value) {
  return "0123456789ABCDEF"[value & 0xF];
}

// AppendLowerHex appends the two lower-case hexadecimal digits of `byte`, the high one first.
inline void AppendLowerHex(std::string& out, unsigned char byte) {
  out.push_back(LowerHexDigit(byte >> 4));
  out.push_back(LowerHexDigit(byte));
}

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
