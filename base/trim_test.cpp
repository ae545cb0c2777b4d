#include "base/trim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallywise::base {
namespace {

TEST(Trim, EachSetCutsItsOwnBytesFromTheChosenEnds) {
  struct Case {
    const char* name;
    std::string_view text, set, left, right, both;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      // HTTP values (the report's header values, range lists): only blank and tab go.
      {"http blanks", " \t a b \t ", kHttpBlanks, "a b \t ", " \t a b", "a b"},
      {"http keeps line ends", "\r a \n", kHttpBlanks, "\r a \n", "\r a \n", "\r a \n"},
      // Cookies and template text: CR and LF go as well.
      {"with line ends", "\r\n a=b \t\n", kBlanksAndLineEnds, "a=b \t\n", "\r\n a=b", "a=b"},
      {"line ends keep vertical tab", "\va\v", kBlanksAndLineEnds, "\va\v", "\va\v", "\va\v"},
      // Forwarding headers and media types: whatever isspace takes.
      {"ascii space", "\v\f 1.2.3.4\r\n", kAsciiSpace, "1.2.3.4\r\n", "\v\f 1.2.3.4",
       "1.2.3.4"},
      {"ascii space keeps NUL and non-ASCII", "\0\xa0x\xa0\0"sv, kAsciiSpace,
       "\0\xa0x\xa0\0"sv, "\0\xa0x\xa0\0"sv, "\0\xa0x\xa0\0"sv},
      // A program's output line.
      {"line ends", "hash\r\n\n", kLineEnds, "hash\r\n\n", "hash", "hash"},
      {"empty", "", kHttpBlanks, "", "", ""},
      {"only the set", " \t \t", kHttpBlanks, "", "", ""},
      {"inner bytes stay", "a \t b", kHttpBlanks, "a \t b", "a \t b", "a \t b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimLeft(c.text, c.set), c.left) << c.name;
    EXPECT_EQ(TrimRight(c.text, c.set), c.right) << c.name;
    EXPECT_EQ(Trim(c.text, c.set), c.both) << c.name;
  }
}

TEST(Trim, ResultIsAViewIntoTheArgument) {
  const std::string text = "  value  ";
  const std::string_view trimmed = Trim(text, kHttpBlanks);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(TrimLeft(text, " v alue").data(), text.data() + text.size());
}

}  // namespace
}  // namespace tallywise::base
