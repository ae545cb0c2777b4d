// quote.cpp: backslash escapes for the log's quoted texts.
#include "server/log/quote.hpp"

#include <cstdint>

#include "base/ascii.hpp"
#include "server/log/internal/printable.hpp"
#include "server/log/internal/utf8.hpp"

namespace tallywise::server {
namespace {

// Writes the highest digit first and keeps leading zeros: 0xA0 with four digits gives 00a0. The
// shifted value still holds the higher digits, so this relies on LowerHexDigit using the low four
// bits.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += LowerHexDigit(value >> shift);
}

}  // namespace

void AppendQuotedBody(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII are copied in one go.
    std::size_t plain = i;
    while (plain < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[plain]);
      // Bytes from 0x80 up also end the run, because they need decoding before it is known whether
      // they are printable.
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    // DecodeRune must not be given an empty text, so the loop ends here when the run reached the
    // end.
    if (i == s.size()) break;

    Rune rune = DecodeRune(s.substr(i));
    // The index moves on before the rune is written, so the code below looks back: an invalid byte
    // has size 1 and sits at i - 1, a printable rune starts at i - rune.size.
    i += rune.size;
    if (!rune.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i - 1]), 2);
      continue;
    }
    char32_t r = rune.value;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintable(r)) {
      out.append(s.data() + i - rune.size, rune.size);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendQuotedBody(out, s);
  out += '"';
}

}  // namespace tallywise::server
