// encoding.cpp: base64url segments and the JSON string form of claims.
#include "jwt/encoding.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace tallywise::jwt {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr signed char kPad = -2;
constexpr signed char kBad = -1;

constexpr std::array<signed char, 256> kDigitValue = [] {
  std::array<signed char, 256> table{};
  table.fill(kBad);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  table['='] = kPad;
  return table;
}();

std::unexpected<Error> BadByte(std::size_t offset) {
  return Fail(fmt::format("jwt: illegal base64 data at input byte {}", offset));
}

// The length of the valid UTF-8 sequence that starts at `s[0]`, or 0 when the first byte does
// not start one (then only that byte is replaced). Overlong forms, surrogates and code points
// above U+10FFFF are not valid.
std::size_t ValidSequenceLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < need) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < need; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return need;
}

}  // namespace

std::string EncodeSegment(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(
                                           static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 0x3f]);
  }
  return out;
}

Result<std::string> DecodeSegment(std::string_view segment) {
  // The padded text is `segment` followed by enough '=' to make its length a multiple of 4.
  const std::size_t padded = (segment.size() + 3) / 4 * 4;
  const auto value = [&](std::size_t i) {
    return i < segment.size() ? kDigitValue[static_cast<unsigned char>(segment[i])] : kPad;
  };
  std::string out;
  out.reserve(padded / 4 * 3);
  for (std::size_t g = 0; g < padded; g += 4) {
    const bool last = g + 4 == padded;
    std::uint32_t acc = 0;
    std::size_t digits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const signed char v = value(g + k);
      if (v == kBad) return BadByte(g + k);
      if (v == kPad) {
        // Padding may only end the last group, after at least two digits, and nothing but
        // padding may follow it.
        if (!last || k < 2) return BadByte(g + k);
        for (std::size_t j = k + 1; j < 4; ++j) {
          if (value(g + j) != kPad) return BadByte(g + j);
        }
        break;
      }
      acc = acc << 6 | static_cast<std::uint32_t>(v);
      ++digits;
    }
    switch (digits) {
      case 4:
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>(acc >> 8));
        out.push_back(static_cast<char>(acc));
        break;
      case 3:  // 18 bits: two bytes and 2 unused bits
        if ((acc & 0x3) != 0) return BadByte(g + 2);
        out.push_back(static_cast<char>(acc >> 10));
        out.push_back(static_cast<char>(acc >> 2));
        break;
      case 2:  // 12 bits: one byte and 4 unused bits
        if ((acc & 0xf) != 0) return BadByte(g + 1);
        out.push_back(static_cast<char>(acc >> 4));
        break;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&':
          out.append("\\u00");
          AppendLowerHex(out, c);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            AppendLowerHex(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = ValidSequenceLength(text.substr(i));
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9: line breaks for JavaScript.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace tallywise::jwt
