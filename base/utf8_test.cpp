/*
 * Checks the code point count against a table of well-formed and malformed byte sequences.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallywise::base {
namespace {

TEST(CodePoints, CountsCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  };
  // A malformed sequence is passed one byte at a time: for the surrogate, 0xA0 exceeds the 0x9F
  // allowed after 0xED, so 0xED counts alone and the two continuation bytes follow singly, giving
  // 3.
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "Household", 9},
      {"two-byte letters", "d\xc3\xa9j\xc3\xa0 vu", 7},
      {"three-byte", "\xe5\xae\xb6\xe8\xa8\x88", 2},                 // 家計
      {"four-byte emoji", "\xf0\x9f\x8f\xa0 home", 6},
      {"combining mark counts apart", "e\xcc\x81", 2},
      {"lone continuation bytes", "\x80\x80\x80", 3},
      {"truncated sequence then ASCII", "\xe5\xae" "a", 3},
      {"overlong slash", "\xc0\xaf", 2},
      {"surrogate", "\xed\xa0\x80", 3},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", 1},
      {"NUL is a character", std::string("a\0b", 3), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(CodePoints(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace tallywise::base
