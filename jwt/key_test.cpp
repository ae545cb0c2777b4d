// The signing key as start-up reads it, and the verifier that holds it.
#include "jwt/login.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/fakes.hpp"

namespace tallywise::jwt {
namespace {

User SomeUser() {
  User user;
  user.ID = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  user.Email = "ada@example.org";
  user.Name = "Ada";
  return user;
}

// The start-up texts name the variable and the length needed, never the key.
TEST(Key, LoadedFromTheEnvironmentOrRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> key;  // nullopt: unset
    const char* want;                // empty: a working verifier
  };
  const Case cases[] = {
      {"unset", std::nullopt,
       "jwt: TALLYWISE_TOKEN_KEY is not set or empty; tokens cannot be signed without a key"},
      {"empty", "",
       "jwt: TALLYWISE_TOKEN_KEY is not set or empty; tokens cannot be signed without a key"},
      {"one byte", "k",
       "jwt: TALLYWISE_TOKEN_KEY is 1 bytes long; HS256 needs a key of at least 32 bytes"},
      {"one short of the bound", std::string(31, 'k'),
       "jwt: TALLYWISE_TOKEN_KEY is 31 bytes long; HS256 needs a key of at least 32 bytes"},
      {"at the bound", std::string(32, 'k'), ""},
      {"long", std::string(300, 'k'), ""},
  };
  for (const Case& c : cases) {
    base::FakeEnvironment environment;
    if (c.key) environment.Set("TALLYWISE_TOKEN_KEY", *c.key);
    auto verifier = LoadTokenVerifier(environment);
    if (*c.want != '\0') {
      ASSERT_FALSE(verifier) << c.name;
      EXPECT_EQ(verifier.error().message, c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(verifier) << c.name << ": " << verifier.error().message;
    auto token = (*verifier)->CreateToken(SomeUser());
    ASSERT_TRUE(token) << c.name;
    EXPECT_TRUE((*verifier)->VerifyToken(*token)) << c.name;
  }
}

TEST(Key, MadeDirectlyTheSameBoundHolds) {
  auto refused = TokenVerifier::Make(std::string(31, 'k'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "jwt: the signing key is 31 bytes long; HS256 needs a key of at least 32 bytes");
  EXPECT_TRUE(TokenVerifier::Make(std::string(32, 'k')));
}

// A verifier keeps the key it was made with: the variable changing afterwards changes nothing,
// and a verifier made from the new value signs differently.
TEST(Key, HeldByTheVerifier) {
  base::FakeEnvironment environment(
      {{"TALLYWISE_TOKEN_KEY", "first key, thirty-two bytes or more"}});
  auto first = LoadTokenVerifier(environment);
  ASSERT_TRUE(first);
  environment.Set("TALLYWISE_TOKEN_KEY", "second key, thirty-two bytes or more");
  auto token = (*first)->CreateToken(SomeUser());
  ASSERT_TRUE(token);
  EXPECT_TRUE((*first)->VerifyToken(*token));
  auto second = LoadTokenVerifier(environment);
  ASSERT_TRUE(second);
  auto refused = (*second)->VerifyToken(*token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "jwt: signature is invalid");
}

// Start-up passes the process's own environment.
TEST(Key, ReadsTheProcessEnvironment) {
  ASSERT_EQ(setenv("TALLYWISE_TOKEN_KEY", "short", 1), 0);
  auto verifier = LoadTokenVerifier(base::SystemEnvironment());
  ASSERT_EQ(unsetenv("TALLYWISE_TOKEN_KEY"), 0);
  ASSERT_FALSE(verifier);
  EXPECT_EQ(verifier.error().message,
            "jwt: TALLYWISE_TOKEN_KEY is 5 bytes long; HS256 needs a key of at least 32 bytes");
}

}  // namespace
}  // namespace tallywise::jwt
