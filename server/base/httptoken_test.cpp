/*
 * Checks the token byte classes, the whole-string check and both spelling functions against tables
 * of inputs and expected results. Each test loops over its own table with EXPECT macros, so a
 * failing row does not hide later ones, and the streamed name or input tells which row it was.
 */
#include "server/base/httptoken.hpp"

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

TEST(HttpToken, ByteClasses) {
  struct Case {
    const char* name;
    char c;
    bool token, mimeToken;
  };
  // Bytes from 0x80 up are negative where char is signed, so those rows also exercise the cast to
  // unsigned char before the table lookup.
  const Case cases[] = {
      {"lower letter", 'q', true, true},       {"upper letter", 'Q', true, true},
      {"digit", '7', true, true},              {"tchar !", '!', true, true},
      {"tchar backquote", '`', true, true},    {"tchar ~", '~', true, true},
      {"tchar |", '|', true, true},            {"tchar '", '\'', true, true},
      {"open brace", '{', false, true},        {"close brace", '}', false, true},
      {"blank", ' ', false, false},            {"tab", '\t', false, false},
      {"colon", ':', false, false},            {"slash", '/', false, false},
      {"equals", '=', false, false},           {"quote", '"', false, false},
      {"at (A minus one)", '@', false, false}, {"open bracket (Z plus one)", '[', false, false},
      {"NUL", '\0', false, false},             {"DEL", '\x7f', false, false},
      {"0x80", '\x80', false, false},          {"0xC1 (A with the high bit)", '\xC1', false, false},
      {"0xE1 (a with the high bit)", '\xE1', false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTokenByte(c.c), c.token) << c.name;
    EXPECT_EQ(IsMimeTokenByte(c.c), c.mimeToken) << c.name;
  }
}

TEST(HttpToken, IsToken) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // "{}" fails although both braces pass IsMimeTokenByte: IsToken goes by the narrower HTTP set.
  const Case cases[] = {
      {"Content-Type", true}, {"x_y.z~1", true}, {"", false},       {"bad name", false},
      {"bad:name", false},    {"{}", false},     {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsToken(c.in), c.want) << c.in;
}

TEST(HttpToken, CanonicalHeaderKey) {
  struct Case {
    std::string_view in, want;
  };
  // In "1abc-2def" the digits take up the upper-case positions, so the letters after them stay
  // small. One byte outside the token set leaves the whole name alone: the x after the last '-' is
  // not raised.
  const Case cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"}, {"www-authenticate", "Www-Authenticate"},
      {"dnt", "Dnt"}, {"a--b", "A--B"}, {"x_y", "X_y"}, {"1abc-2def", "1abc-2def"},
      {"bad name", "bad name"}, {"bad:name", "bad:name"}, {"", ""},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// The in-place form spells every name, token or not; bytes other than letters stay.
TEST(HttpToken, CanonicalizeInPlaceSkipsTheTokenCheck) {
  struct Case {
    std::string_view in, want;
  };
  // Here the x after '-' is raised despite the blank or the 0xE9 bytes before it.
  const Case cases[] = {
      {"bad name-x", "Bad name-X"}, {"-a", "-A"}, {"\xe9t\xe9-x", "\xe9t\xe9-X"}, {"", ""},
  };
  for (const Case& c : cases) {
    // A copy, since the function writes into its argument and the table holds views of literals.
    std::string name(c.in);
    CanonicalizeHeaderKeyInPlace(name);
    EXPECT_EQ(name, c.want) << c.in;
  }
}

}  // namespace
}  // namespace tallywise::server
