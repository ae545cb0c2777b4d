/*
 * Pins the segment codec and the JSON string writer with tables of inputs and exact results.
 * Encodings are also decoded back, and refusals are compared by their whole message, which fixes
 * the reported byte offset as well. Each failure prints the case's name or wanted text, since all
 * cases of a table share one loop.
 */
#include "jwt/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallywise::jwt {
namespace {

using namespace std::string_literals;

TEST(Segment, EncodesUnpaddedUrlSafe) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // The lengths cover whole groups and both leftover sizes. For example "f" is 0x66: its first six
  // bits give 25, Z, and the last two, filled up with zeros, give 32, g. The s suffix keeps the
  // zero bytes, where a plain literal would end at the first.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two URL-safe digits
      {"\0\0"s, "AAA"},
      {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeSegment(c.bytes), c.want) << c.want;
    auto back = DecodeSegment(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().message;
    EXPECT_EQ(*back, c.bytes) << c.want;
  }
}

TEST(Segment, DecodesStrictly) {
  struct Case {
    const char* name;
    std::string segment;
    std::string want;  // decoded bytes, or the error text when `fails`
    bool fails;
  };
  // Offsets count from zero and can lie just past the input: "Zm9vY" is padded to eight
  // characters, and the padding at 5 comes after only one digit of its group. In "Zh" the h is 33,
  // binary 100001, whose low four bits belong to no byte, so offset 1 is refused.
  const Case cases[] = {
      {"padding given", "Zm8=", "fo", false},
      {"padding given, two", "Zg==", "f", false},
      {"partly padded", "Zg=", "f", false},
      {"standard alphabet plus", "ab+d", "jwt: illegal base64 data at input byte 2", true},
      {"standard alphabet slash", "a/", "jwt: illegal base64 data at input byte 1", true},
      {"blank", "Zm9v Zg", "jwt: illegal base64 data at input byte 4", true},
      {"newline", "Zm9v\nZg", "jwt: illegal base64 data at input byte 4", true},
      {"one leftover digit", "Zm9vY", "jwt: illegal base64 data at input byte 5", true},
      {"padding inside", "Zm==Zm9v", "jwt: illegal base64 data at input byte 2", true},
      {"data after padding", "Zg=a", "jwt: illegal base64 data at input byte 3", true},
      {"padding too early", "Z===", "jwt: illegal base64 data at input byte 1", true},
      {"only padding", "====", "jwt: illegal base64 data at input byte 0", true},
      {"unused bits set, one byte", "Zh", "jwt: illegal base64 data at input byte 1", true},
      {"unused bits set, two bytes", "Zm9", "jwt: illegal base64 data at input byte 2", true},
      {"8-bit byte", "Zm\xc3\xa4", "jwt: illegal base64 data at input byte 2", true},
  };
  for (const Case& c : cases) {
    auto got = DecodeSegment(c.segment);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(JsonString, EscapesForJsonAndHtml) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Ada Lovelace", R"("Ada Lovelace")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"html characters", "<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"short escapes", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", "\0\x01\x08\x0c\x1f"s, R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"slash kept", "a/b", R"("a/b")"},
      {"two-byte", "p\xc3\xa4ss", "\"p\xc3\xa4ss\""},
      {"three-byte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"line separator", "a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"paragraph separator", "\xe2\x80\xa9", R"("\u2029")"},
      {"next to them", "\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"latin-1 byte", "p\xe4ss", R"("p\ufffdss")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"cut sequence: each byte", "\xe2\x82" "a", R"("\ufffd\ufffda")"},
      {"cut at end", "a\xf0\x9f\x98", R"("a\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"bytes F5 and FF", "\xf5\xff", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the text is appended and what was there stays.
    std::string out = "x";
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, "x" + c.want) << c.name;
  }
}

}  // namespace
}  // namespace tallywise::jwt
