/*
 * Checks the ASCII helpers against tables of cases, each failure printing the row's name or its
 * inputs. Beside ordinary letters the tables hold the bytes next to the letter ranges and bytes of
 * 0x80 and above, where a wrong bound or a locale-aware fold would show. The hexadecimal helpers
 * are also checked against each other, by writing a digit and reading it back.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace tallywise {
namespace {

// Only A-Z and a-z change case; the neighbours of the letter ranges and bytes with the high bit
// set (which a locale-aware tolower might change) stay as they are.
TEST(Ascii, LowerAndUpperTouchOnlyLetters) {
  struct Case {
    const char* name;
    char in, lower, upper;
  };
  const Case cases[] = {
      {"A", 'A', 'a', 'A'},         {"Z", 'Z', 'z', 'Z'},         {"a", 'a', 'a', 'A'},
      {"z", 'z', 'z', 'Z'},         {"@", '@', '@', '@'},         {"[", '[', '[', '['},
      {"`", '`', '`', '`'},         {"{", '{', '{', '{'},         {"digit", '5', '5', '5'},
      {"0xC9", '\xC9', '\xC9', '\xC9'}, {"0xE9", '\xE9', '\xE9', '\xE9'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.name;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.name;
  }
  // The `t` ends the escape \xC9, which would otherwise take in any hexadecimal digit that
  // followed.
  EXPECT_EQ(AsciiLowered("Broken PIPE \xC9t\xE9"), "broken pipe \xC9t\xE9");
}

TEST(Ascii, ByteClasses) {
  struct Case {
    const char* name;
    char c;
    bool letter, digit, unreserved;
    int hex;
  };
  const Case cases[] = {
      {"a", 'a', true, false, true, 10},      {"F", 'F', true, false, true, 15},
      {"g", 'g', true, false, true, -1},      {"Z", 'Z', true, false, true, -1},
      {"0", '0', false, true, true, 0},       {"9", '9', false, true, true, 9},
      {"-", '-', false, false, true, -1},     {".", '.', false, false, true, -1},
      {"_", '_', false, false, true, -1},     {"~", '~', false, false, true, -1},
      {"/", '/', false, false, false, -1},    {"%", '%', false, false, false, -1},
      {"@", '@', false, false, false, -1},    {"`", '`', false, false, false, -1},
      {"0xC1", '\xC1', false, false, false, -1}, {"NUL", '\0', false, false, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAsciiLetter(c.c), c.letter) << c.name;
    EXPECT_EQ(IsAsciiDigit(c.c), c.digit) << c.name;
    EXPECT_EQ(IsAsciiAlnum(c.c), c.letter || c.digit) << c.name;
    EXPECT_EQ(IsUrlUnreserved(c.c), c.unreserved) << c.name;
    EXPECT_EQ(HexDigitValue(c.c), c.hex) << c.name;
    // Zero is a digit's value too, so the bound is >= 0 and -1 alone means no digit.
    EXPECT_EQ(IsHexDigit(c.c), c.hex >= 0) << c.name;
  }
}

TEST(Ascii, HexDigitsWritten) {
  // Every value's digit reads back as that value, in either case.
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(LowerHexDigit(v)), static_cast<int>(v)) << v;
    EXPECT_EQ(HexDigitValue(UpperHexDigit(v)), static_cast<int>(v)) << v;
  }
  // Only the low four bits count.
  EXPECT_EQ(LowerHexDigit(0xAB), 'b');
  EXPECT_EQ(UpperHexDigit(0xAB), 'B');
  // The leading "x" shows that AppendLowerHex keeps what the string already holds.
  std::string out = "x";
  for (unsigned char byte : {0x00, 0x0F, 0xA0, 0xFF}) AppendLowerHex(out, byte);
  EXPECT_EQ(out, "x000fa0ff");
}

TEST(Ascii, FoldedComparisons) {
  struct Case {
    std::string_view a, b;
    // `prefix` is whether `a` starts with `b`, not the reverse: "bearer" is shorter than "bearer "
    // and fails on size before any byte is compared.
    bool equal, prefix;
  };
  // 0xC9 and 0xE9, like '@' (0x40) and '`' (0x60), differ by 0x20, just as 'A' and 'a' do; a fold
  // that merely masked that bit would call them equal.
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true, true},
      {"Bearer abc", "bearer ", false, true},
      {"bearer", "bearer ", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"\xC9", "\xE9", false, false},
      {"@", "`", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(StartsWithFold(c.a, c.b), c.prefix) << c.a << " ~ " << c.b;
  }
}

}  // namespace
}  // namespace tallywise
