// utf8.hpp: counting the characters of a text that should be UTF-8.
//
// Example:
//   base::CodePoints("d\xc3\xa9j\xc3\xa0");  // 4
#pragma once

#include <cstddef>
#include <string_view>

namespace tallywise::base {

// CodePoints is the number of Unicode code points in `text` read as UTF-8: each well-formed
// sequence of one to four bytes counts once, and so does each byte that starts no well-formed
// sequence, as a decoder that substitutes U+FFFD would count them. Never more than the bytes.
[[nodiscard]] std::size_t CodePoints(std::string_view text);

}  // namespace tallywise::base
