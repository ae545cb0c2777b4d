// utf8.hpp: reading UTF-8 sequences, as quoting and column widths of the log need.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallywise::server {

// DecodeRune reads one UTF-8 sequence from the front of `s` (not empty). Returns the code point
// and its length, or length 1 with `valid` false for a byte that starts no well-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included).
struct Rune {
  char32_t value;
  int size;
  bool valid;
};
inline Rune DecodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  auto continuation = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (continuation(1)) return {char32_t((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (continuation(1, lo, hi) && continuation(2)) {
      return {char32_t((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (continuation(1, lo, hi) && continuation(2) && continuation(3)) {
      return {char32_t((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                       (byte(3) & 0x3F)),
              4, true};
    }
  }
  return {0xFFFD, 1, false};
}

// The number of characters the log's column widths count: one per UTF-8 sequence, one per byte
// that starts none.
inline std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return count;
}

}  // namespace tallywise::server
