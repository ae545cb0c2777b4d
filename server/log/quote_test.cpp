/*
 * Tests AppendQuoted with one table that covers the kinds of escape: named controls, hex bytes,
 * code points that are not printable, and malformed UTF-8. Inputs are spelled as bytes so that
 * each sequence under test is visible.
 */
#include "server/log/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallywise::server {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string_view name, in, want;
  };
  // The control row gives its length because a NUL would end the literal early. A well-formed
  // U+FFFD is kept, though DecodeRune returns the same value for bad bytes; malformed sequences
  // are escaped byte by byte.
  const Case cases[] = {
      {"plain", "/static/css/main.css", R"("/static/css/main.css")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(/a"b\c)", R"("/a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable non-ASCII kept", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
       "\"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space is not printable", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"astral format character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"unassigned", "\xef\xbf\xbf", R"("\uffff")"},
      {"replacement character itself is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xc3", R"("\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    // The leading x shows that existing text is kept.
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace tallywise::server
