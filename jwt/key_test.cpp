// The signing key as the process loads it. Each case that loads a key runs in a child process
// (a death-test fork), because the key is read once per process.
#include "jwt/login.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tallywise::jwt {
namespace {

User SomeUser() {
  User user;
  user.ID = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  user.Email = "ada@example.org";
  user.Name = "Ada";
  return user;
}

// Prints the result of LoadKey and ends the child: status 0 on success, 1 on failure.
[[noreturn]] void LoadAndExit() {
  Status loaded = LoadKey();
  std::fprintf(stderr, "LoadKey: %s\n", loaded ? "ok" : loaded.error().message.c_str());
  std::exit(loaded ? 0 : 1);
}

TEST(Key, OperationsFailBeforeAKeyIsLoaded) {
  const TokenVerifier verifier;
  auto made = verifier.CreateToken(SomeUser());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "jwt: no signing key loaded (TALLYWISE_TOKEN_KEY)");
  auto checked = verifier.VerifyToken(
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjF9.AAAA");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "jwt: no signing key loaded (TALLYWISE_TOKEN_KEY)");
}

TEST(Key, UnsetOrEmptyFailsNamingTheVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* want =
      "LoadKey: jwt: TALLYWISE_TOKEN_KEY is not set or empty; tokens cannot be signed without a "
      "key";
  EXPECT_EXIT(
      {
        unsetenv("TALLYWISE_TOKEN_KEY");
        LoadAndExit();
      },
      testing::ExitedWithCode(1), want);
  EXPECT_EXIT(
      {
        setenv("TALLYWISE_TOKEN_KEY", "", 1);
        LoadAndExit();
      },
      testing::ExitedWithCode(1), want);
}

// HS256 keys must be at least as long as the hash: 32 bytes.
TEST(Key, ShorterThanTheHashFailsNamingTheLengthNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::string key;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"one byte", "k", 1,
       "LoadKey: jwt: TALLYWISE_TOKEN_KEY is 1 bytes long; HS256 needs a key of at least 32 "
       "bytes"},
      {"one short of the bound", std::string(31, 'k'), 1,
       "TALLYWISE_TOKEN_KEY is 31 bytes long; HS256 needs a key of at least 32 bytes"},
      {"at the bound", std::string(32, 'k'), 0, "LoadKey: ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          setenv("TALLYWISE_TOKEN_KEY", c.key.c_str(), 1);
          LoadAndExit();
        },
        testing::ExitedWithCode(c.status), c.output);
  }
}

TEST(Key, LoadedOnceAndUsedForBothOperations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TALLYWISE_TOKEN_KEY", "first key, thirty-two bytes or more", 1);
        // Several requests may be first at once; all see the same loaded key.
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&] { failures += LoadKey() ? 0 : 1; });
        }
        for (std::thread& t : threads) t.join();
        const TokenVerifier verifier;
        auto token = verifier.CreateToken(SomeUser());
        // Changing the variable later has no effect: the key was read once.
        setenv("TALLYWISE_TOKEN_KEY", "second key, thirty-two bytes or more", 1);
        const bool again = static_cast<bool>(LoadKey());
        const bool verified = token && verifier.VerifyToken(*token).has_value();
        std::fprintf(stderr, "failures=%d again=%d verified=%d\n", failures.load(), again,
                     verified);
        std::exit(failures == 0 && again && verified ? 0 : 1);
      },
      testing::ExitedWithCode(0), "failures=0 again=1 verified=1");
}

TEST(Key, FailureIsRemembered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("TALLYWISE_TOKEN_KEY");
        (void)LoadKey();
        setenv("TALLYWISE_TOKEN_KEY", "late key, thirty-two bytes or more", 1);
        LoadAndExit();
      },
      testing::ExitedWithCode(1), "TALLYWISE_TOKEN_KEY is not set or empty");
}

}  // namespace
}  // namespace tallywise::jwt
