/*
 * Decodes percent-escapes in one forward pass that appends straight to the caller's string and
 * cuts it back to its starting length on failure.
 */
#include "base/percent.hpp"

#include "base/ascii.hpp"

namespace tallywise::base {

bool AppendPercentDecoded(std::string_view encoded, PlusSign plus, std::string& out,
                          std::size_t* badEscape) {
  const std::size_t before = out.size();
  out.reserve(before + encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      // The bound leaves room for both digits: in "ok%4" i is 2 and 4 < 4 fails, so both values
      // stay -1 and nothing past the end is read.
      const int hi = i + 2 < encoded.size() ? HexDigitValue(encoded[i + 1]) : -1;
      const int lo = i + 2 < encoded.size() ? HexDigitValue(encoded[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out.resize(before);
        if (badEscape != nullptr) *badEscape = i;
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == PlusSign::kBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace tallywise::base
