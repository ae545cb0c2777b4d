// ascii.hpp: case-insensitive ASCII comparison, as HTTP header names and tokens need.
#pragma once

#include <string_view>

namespace tallywise::server {

[[nodiscard]] constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// EqualFold reports whether a and b are equal when ASCII letters are compared without case.
[[nodiscard]] constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace tallywise::server
