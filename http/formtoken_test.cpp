/*
 * Checks that a form token is stable for one session and key, and that Matches refuses it after a
 * change of session, key, length or letter case.
 */
#include "http/formtoken.hpp"

#include <cctype>

#include <gtest/gtest.h>

namespace tallywise::http {
namespace {

TEST(FormTokens, BelongToOneSessionAndOneKey) {
  const FormTokens forms("a session key of at least thirty-two bytes");
  const std::string token = forms.For("session-a");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token, forms.For("session-a"));
  EXPECT_TRUE(forms.Matches("session-a", token));

  struct Case {
    const char* name;
    std::string session;
    std::string posted;
  };
  const FormTokens other("another session key of thirty-two bytes or more");
  // The empty and the cut value (63 of 64 digits) fail on length; the others have full length and
  // fail in the byte comparison.
  const Case refused[] = {
      {"another session", "session-b", token},
      {"another key", "session-a", other.For("session-a")},
      {"empty", "session-a", ""},
      {"cut short", "session-a", token.substr(0, 63)},
      {"upper case", "session-a", [&] {
         // Matches compares bytes, not hex values, so upper-case letters differ from those For
         // writes.
         std::string up = token;
         for (char& ch : up) ch = static_cast<char>(std::toupper(ch));
         return up;
       }()},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(forms.Matches(c.session, c.posted)) << c.name;
  }
}

}  // namespace
}  // namespace tallywise::http
