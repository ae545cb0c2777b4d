/*
 * Checks cookie lookup and Set-Cookie formatting with tables of inputs and exact results. The
 * lookup rows cover trimming, quotes, malformed values and the order of cookies and headers; the
 * formatting rows cover lifetime, escaping and path filtering. Names that are not valid tokens are
 * tried separately in both directions.
 */
#include "server/request/cookie.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

TEST(FindCookie, TakesTheFirstWellFormedCookie) {
  struct Case {
    const char* name;
    std::vector<std::string_view> headers;
    // An empty string and nullopt are different results: a bare name or empty quotes mean the
    // cookie is present with no value. In the row with the malformed first cookie, the value "bad
    // has only an opening quote, so nothing is stripped, the quote fails the byte check and the
    // search moves on to "good".
    std::optional<std::string_view> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"plain", {"authentication=tok"}, "tok"},
      {"among others", {"a=1; authentication=tok; b=2"}, "tok"},
      {"trimmed", {"  a=1 ;\tauthentication=tok \t; "}, "tok"},
      {"quotes removed", {"authentication=\"tok\""}, "tok"},
      {"empty quotes", {"authentication=\"\""}, ""},
      {"empty value", {"authentication="}, ""},
      {"bare name", {"authentication"}, ""},
      {"value keeps its escapes", {"authentication=a%20b+c"}, "a%20b+c"},
      {"blank and comma inside are allowed", {"authentication=a b,c"}, "a b,c"},
      {"value with '='", {"authentication=a=b"}, "a=b"},
      {"first of two", {"authentication=one; authentication=two"}, "one"},
      {"malformed first is skipped", {"authentication=\"bad; authentication=good"}, "good"},
      {"backslash is malformed", {"authentication=a\\b; authentication=ok"}, "ok"},
      {"lone quote is malformed", {"authentication=\""}, std::nullopt},
      {"inner quote is malformed", {"authentication=\"a\"b\""}, std::nullopt},
      {"non-ASCII is malformed", {"authentication=caf\xc3\xa9"}, std::nullopt},
      {"control byte is malformed", {"authentication=a\x01"}, std::nullopt},
      {"later header", {"a=1", "authentication=tok"}, "tok"},
      {"first header wins", {"authentication=x", "authentication=y"}, "x"},
      {"name is exact", {"Authentication=x; authenticationx=y; authentication =z"},
       std::nullopt},
      {"other names only", {"a=1; b=2"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindCookie(c.headers, "authentication"), c.want) << c.name;
  }
}

TEST(FindCookie, RefusesInvalidNames) {
  // The header contains a piece for each name asked for, including "=2" with its empty key. So
  // nullopt must come from the token check and not from a missing cookie.
  std::vector<std::string_view> headers = {"a b=1; =2; a,b=3"};
  EXPECT_EQ(FindCookie(headers, "a b"), std::nullopt);
  EXPECT_EQ(FindCookie(headers, ""), std::nullopt);
  EXPECT_EQ(FindCookie(headers, "a,b"), std::nullopt);
}

TEST(FormatSetCookie, WritesTheSessionCookies) {
  // An age of 259200 seconds is three days, a negative age is written as Max-Age=0, and zero
  // leaves the attribute out. Value and path are treated differently: in the value, blank, ';',
  // '=' and '"' turn into +, %3B, %3D and %22, while the path merely loses CR, LF and ';' and
  // keeps the blank after "Set-Cookie:".
  struct Case {
    const char* name;
    std::string value;
    int maxAge;
    std::string path;
    bool httpOnly;
    std::string want;
  } cases[] = {
      {"login", "eyJ.eyJ.s-_", 259200, "/", true,
       "authentication=eyJ.eyJ.s-_; Path=/; Max-Age=259200; HttpOnly"},
      {"logout", "", -1, "/", true, "authentication=; Path=/; Max-Age=0; HttpOnly"},
      {"clear", "", -1, "/", false, "authentication=; Path=/; Max-Age=0"},
      {"session cookie", "v", 0, "/", false, "authentication=v; Path=/"},
      {"value escaped", "a b;c=\"d\"", 1, "/", false,
       "authentication=a+b%3Bc%3D%22d%22; Path=/; Max-Age=1"},
      {"path cannot split the header", "v", 0, "/x\r\nSet-Cookie: y;z", false,
       "authentication=v; Path=/xSet-Cookie: yz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSetCookie("authentication", c.value, c.maxAge, c.path, c.httpOnly), c.want)
        << c.name;
  }
  // An empty result tells the caller to send no header.
  EXPECT_EQ(FormatSetCookie("bad name", "v", 0, "/", false), "");
  EXPECT_EQ(FormatSetCookie("", "v", 0, "/", false), "");
}

}  // namespace
}  // namespace tallywise::server
