/*
 * Checks the URL codec with tables of input and expected text. The path and query forms share
 * their rows, so that the places where they differ, the plus sign, the blank and the reserved
 * characters, stand side by side.
 */
#include "server/routing/urlcodec.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

TEST(URLCodec, UnescapesPathsAndQueries) {
  struct Case {
    const char* in;
    const char* path;   // nullptr: malformed
    const char* query;  // nullptr: malformed
  } cases[] = {
      {"", "", ""},
      {"/budget/01H", "/budget/01H", "/budget/01H"},
      {"a+b", "a+b", "a b"},
      {"%41%62%2f%2F", "Ab//", "Ab//"},
      {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%00x", std::string_view("\0x", 2).data(), std::string_view("\0x", 2).data()},
      {"100%", nullptr, nullptr},
      {"%4", nullptr, nullptr},
      {"%zz", nullptr, nullptr},
      {"%4g", nullptr, nullptr},
      {"ok%2", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The junk shows that a call replaces old contents, also when it fails: after "ok%2" nothing
    // of "ok" may be left.
    std::string out = "junk";
    bool ok = PathUnescape(c.in, out);
    if (c.path == nullptr) {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(out, "") << c.in;
    } else {
      EXPECT_TRUE(ok) << c.in;
      // This result starts with a NUL byte, so a char pointer would read as empty; the string is
      // built with its length of 2 instead.
      std::string want = std::string(c.in) == "%00x" ? std::string("\0x", 2) : c.path;
      EXPECT_EQ(out, want) << c.in;
    }
    std::optional<std::string> q = QueryUnescape(c.in);
    if (c.query == nullptr) {
      EXPECT_FALSE(q) << c.in;
    } else {
      ASSERT_TRUE(q) << c.in;
      std::string want = std::string(c.in) == "%00x" ? std::string("\0x", 2) : c.query;
      EXPECT_EQ(*q, want) << c.in;
    }
  }
}

TEST(URLCodec, EscapesQueryComponentsAndPaths) {
  struct Case {
    // These are std::string and not char pointers, since one row holds a NUL byte.
    std::string in, query, path;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"$&+,/:;=@", "%24%26%2B%2C%2F%3A%3B%3D%40", "$&+,/:;=@"},
      {"?#%!*'()\"<>", "%3F%23%25%21%2A%27%28%29%22%3C%3E", "%3F%23%25%21%2A%27%28%29%22%3C%3E"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {std::string("\0\n\x7f", 3), "%00%0A%7F", "%00%0A%7F"},
      {"eyJhbGc.eyJ.sig-_", "eyJhbGc.eyJ.sig-_", "eyJhbGc.eyJ.sig-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    // Only the query form is checked for the way back: a blank goes out as '+' and returns as a
    // blank.
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)), c.in) << "round trip " << c.in;
  }
}

// A ".." at the root is dropped, but in a relative path it is kept once nothing is left to remove:
// a/../.. loses a to the first ".." and ends as "..".
TEST(URLCodec, CleansPaths) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/..a/b..", "/..a/b.."},
      {"a/b", "a/b"},
      {"a/../..", ".."},
      {"../../a/./b", "../../a/b"},
      {"./", "."},
      {"a/..", "."},
      {"abc/def/../../..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(URLCodec, EscapesHTMLAndNonASCII) {
  EXPECT_EQ(HTMLEscape(R"(<a href="x">&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("plain /path?q=1"), "plain /path?q=1");
  // The %41 stays, as only bytes from 0x80 up are replaced; the two bytes of the accented letter
  // become one escape each.
  EXPECT_EQ(HexEscapeNonASCII("/caf\xc3\xa9 x?%41"), "/caf%c3%a9 x?%41");
  EXPECT_EQ(HexEscapeNonASCII("\xff"), "%ff");
}

}  // namespace
}  // namespace tallywise::server
