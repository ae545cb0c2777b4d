// percent.hpp: decoding percent-escapes ("%2F"), as URLs, form bodies and extended header
// parameters write bytes that may not stand for themselves.
//
// Example:
//   std::string out;
//   if (!AppendPercentDecoded("a%20b+c", PlusSign::kBlank, out)) ...;  // out == "a b c"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallywise::base {

// What a '+' stands for: itself (paths, extended parameters) or a blank (query strings and
// form bodies, application/x-www-form-urlencoded).
enum class PlusSign { kItself, kBlank };

// AppendPercentDecoded appends `encoded` to `out` with every "%XX" (two hexadecimal digits of
// either case) turned into the byte 0xXX, and with PlusSign::kBlank every '+' into a blank;
// every other byte is copied as it is, a decoded byte is never read again. Fails on a '%' not
// followed by two hexadecimal digits (also at the end of the text): returns false, leaves `out`
// as it was before the call and, when `badEscape` is not null, stores there the offset of that
// '%' in `encoded`.
[[nodiscard]] bool AppendPercentDecoded(std::string_view encoded, PlusSign plus, std::string& out,
                                        std::size_t* badEscape = nullptr);

}  // namespace tallywise::base
