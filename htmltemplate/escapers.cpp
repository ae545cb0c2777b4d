#include "htmltemplate/escapers.hpp"

#include <array>

#include "base/ascii.hpp"

namespace tallywise::htmltemplate::detail {
namespace {

// What becomes of one byte: kept (empty view) or replaced by the text given.
using Table = std::array<std::string_view, 256>;

constexpr std::string_view kHex = "0123456789abcdef";

// "%xx" for every byte, lower-case, kept in one static text.
constexpr auto kPercent = [] {
  std::array<char, 256 * 3> bytes{};
  for (std::size_t i = 0; i < 256; ++i) {
    bytes[i * 3] = '%';
    bytes[i * 3 + 1] = kHex[i >> 4];
    bytes[i * 3 + 2] = kHex[i & 15];
  }
  return bytes;
}();

constexpr std::string_view Percent(std::size_t b) { return {kPercent.data() + b * 3, 3}; }

constexpr void SetHTML(Table& t) {
  t['\0'] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
}



constexpr Table kHTMLTable = [] {
  Table t{};
  SetHTML(t);
  return t;
}();

// Path normalisation, with the HTML replacements of the bytes it keeps ("&", "+").
constexpr Table kURLPathTable = [] {
  Table t{};
  constexpr std::string_view kReserved = "!#$&*+,/:;=?@[]";
  for (std::size_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (!IsUrlUnreserved(c) && kReserved.find(c) == std::string_view::npos) {
      t[b] = Percent(b);
    }
  }
  t['&'] = "&amp;";
  t['+'] = "&#43;";
  t['%'] = Percent('%');  // unless followed by two hex digits; see below
  return t;
}();

// Full escaping: its output holds no byte that HTML escaping would change.
constexpr Table kURLQueryTable = [] {
  Table t{};
  for (std::size_t b = 0; b < 256; ++b) {
    if (!IsUrlUnreserved(static_cast<char>(b))) t[b] = Percent(b);
  }
  return t;
}();



void WriteWith(const Table& table, bool keepPercentEscapes, std::string_view value, Writer& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto b = static_cast<unsigned char>(value[i]);
    const std::string_view replacement = table[b];
    if (replacement.empty()) continue;
    if (keepPercentEscapes && b == '%' && i + 2 < value.size() && IsHexDigit(value[i + 1]) &&
        IsHexDigit(value[i + 2])) {
      continue;
    }
    if (i > run) out.Write(value.substr(run, i - run));
    out.Write(replacement);
    run = i + 1;
  }
  if (run < value.size()) out.Write(value.substr(run));
}

}  // namespace

void WriteEscaped(Escaper escaper, std::string_view value, Writer& out) {
  switch (escaper) {
    case Escaper::kHTML:
      WriteWith(kHTMLTable, false, value, out);
      return;
    case Escaper::kURLPath:
      WriteWith(kURLPathTable, true, value, out);
      return;
    case Escaper::kURLQuery:
      WriteWith(kURLQueryTable, false, value, out);
      return;
    case Escaper::kUnset:
      break;
  }
  // The escaping pass gives every action an escaper; reaching here is a bug of the engine.
  throw RenderError("html/template: action without escaper");
}

}  // namespace tallywise::htmltemplate::detail
