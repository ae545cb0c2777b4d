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
  const base::FakeEnvironment none;
  config = LoadConfig(none);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->DatabaseUser, "");
  EXPECT_EQ((*config)->DatabaseHost, "");
  EXPECT_EQ((*config)->DatabasePassword, "");
}

// The default reads the process's own variables, as start-up does.
TEST(LoadConfig, DefaultsToTheProcessEnvironment) {
  ASSERT_EQ(setenv("TALLYWISE_DB_NAME", "from-the-process", 1), 0);
  auto config = LoadConfig();
  ASSERT_EQ(unsetenv("TALLYWISE_DB_NAME"), 0);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->DatabaseName, "from-the-process");
}

}  // namespace
}  // namespace tallywise::config
