// literal.hpp: a text value written into a statement as a quoted literal.
//
// For statements whose texts are fixed with their values inside (the simple query protocol);
// everything else binds its values instead (Conn::Execute). The form is complete only while
// the server keeps standard_conforming_strings on and a client encoding in which a quote byte
// is always a quote; Conn::Query checks both before it sends.
//
// Example:
//   Literal("O'Brien")  // 'O''Brien'
#pragma once

#include <string>
#include <string_view>

namespace tallywise::pgwire {

// Literal is a single quote, the bytes of `value` with every single quote doubled and every NUL
// left out, and a single quote ('' for the empty text). Backslashes and all other bytes,
// multi-byte UTF-8 included, are copied unchanged.
[[nodiscard]] std::string Literal(std::string_view value);

}  // namespace tallywise::pgwire
