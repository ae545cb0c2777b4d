/*
 * Checks LoadConfig against fake environments: the defaults, values kept character for character,
 * and the TLS settings that are accepted or refused. The two tables build a new environment per
 * case, so nothing set for one case reaches the next. The last test alone changes the real process
 * environment, and takes its variable out again.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/fakes.hpp"

namespace tallywise::config {
namespace {

TEST(LoadConfig, DatabaseNameDefault) {
  struct Case {
    const char* name;
    std::optional<const char*> dbName;  // nullopt: unset
    const char* want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "tallywise"},
      {"empty", "", "tallywise"},
      {"blank kept", " ", " "},
      {"given", "budgets", "budgets"},
  };
  for (const Case& c : cases) {
    base::FakeEnvironment environment;
    // For nullopt nothing is set at all, which keeps "unset" and "empty" apart as two different
    // inputs.
    if (c.dbName) environment.Set("TALLYWISE_DB_NAME", *c.dbName);
    auto config = LoadConfig(environment);
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ((*config)->DatabaseName, c.want) << c.name;
  }
}

TEST(LoadConfig, TakesValuesVerbatim) {
  const base::FakeEnvironment given({{"TALLYWISE_DB_USER", " app "},
                                     {"TALLYWISE_DB_HOST", "127.0.0.1:5433"},
                                     {"TALLYWISE_DB_PASS", "p'w\\"}});
  auto config = LoadConfig(given);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->DatabaseUser, " app ");
  EXPECT_EQ((*config)->DatabaseHost, "127.0.0.1:5433");
  EXPECT_EQ((*config)->DatabasePassword, "p'w\\");
  // With nothing set, the load still succeeds and these three fields are empty.
  const base::FakeEnvironment none;
  config = LoadConfig(none);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->DatabaseUser, "");
  EXPECT_EQ((*config)->DatabaseHost, "");
  EXPECT_EQ((*config)->DatabasePassword, "");
}

TEST(LoadConfig, DatabaseTls) {
  struct Case {
    const char* name;
    std::optional<const char*> mode;  // nullopt: unset
    std::optional<const char*> rootCert;
    const char* wantMode;  // empty: the load fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, "disable", ""},
      {"empty", "", std::nullopt, "disable", ""},
      {"disable", "disable", std::nullopt, "disable", ""},
      {"require", "require", std::nullopt, "require", ""},
      {"verify-full with a CA", "verify-full", "/etc/ssl/db-ca.crt", "verify-full", ""},
      {"verify-full without a CA", "verify-full", std::nullopt, "",
       "TALLYWISE_DB_SSLMODE=verify-full needs TALLYWISE_DB_SSLROOTCERT, the CA file"},
      {"verify-full with an empty CA", "verify-full", "", "",
       "TALLYWISE_DB_SSLMODE=verify-full needs TALLYWISE_DB_SSLROOTCERT, the CA file"},
      {"unknown mode", "verify-ca", std::nullopt, "",
       "TALLYWISE_DB_SSLMODE must be disable, require or verify-full, not \"verify-ca\""},
      {"not trimmed", "require ", std::nullopt, "",
       "TALLYWISE_DB_SSLMODE must be disable, require or verify-full, not \"require \""},
  };
  for (const Case& c : cases) {
    base::FakeEnvironment environment;
    if (c.mode) environment.Set("TALLYWISE_DB_SSLMODE", *c.mode);
    if (c.rootCert) environment.Set("TALLYWISE_DB_SSLROOTCERT", *c.rootCert);
    auto config = LoadConfig(environment);
    // An empty wantMode can mark failure because a successful load never leaves the mode empty: it
    // becomes "disable".
    if (*c.wantMode == '\0') {
      ASSERT_FALSE(config) << c.name;
      // The whole message is compared, so a change of wording in LoadConfig has to be made in this
      // table as well.
      EXPECT_EQ(config.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(config) << c.name << ": " << config.error().message;
    EXPECT_EQ((*config)->DatabaseSslMode, c.wantMode) << c.name;
    EXPECT_EQ((*config)->DatabaseSslRootCert, c.rootCert.value_or("")) << c.name;
  }
}

// The default reads the process's own variables, as start-up does.
TEST(LoadConfig, DefaultsToTheProcessEnvironment) {
  ASSERT_EQ(setenv("TALLYWISE_DB_NAME", "from-the-process", 1), 0);
  auto config = LoadConfig();
  // The variable is removed before the result is checked: a failing ASSERT_TRUE leaves the test at
  // once, and the variable would otherwise stay set for later tests in this process.
  ASSERT_EQ(unsetenv("TALLYWISE_DB_NAME"), 0);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->DatabaseName, "from-the-process");
}

}  // namespace
}  // namespace tallywise::config
