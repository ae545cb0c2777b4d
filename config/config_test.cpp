#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace tallywise::config {
namespace {

struct Case {
  const char* name;
  std::optional<const char*> dbName;  // nullopt: unset
  const char* want;
};

TEST(LoadConfig, DatabaseNameDefault) {
  const Case cases[] = {
      {"unset", std::nullopt, "tallywise"},
      {"empty", "", "tallywise"},
      {"blank kept", " ", " "},
      {"given", "budgets", "budgets"},
  };
  for (const Case& c : cases) {
    if (c.dbName) {
      setenv("TALLYWISE_DB_NAME", *c.dbName, 1);
    } else {
      unsetenv("TALLYWISE_DB_NAME");
    }
    auto config = LoadConfig();
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ((*config)->DatabaseName, c.want) << c.name;
  }
}

TEST(LoadConfig, TakesValuesVerbatim) {
  setenv("TALLYWISE_DB_USER", " app ", 1);
  setenv("TALLYWISE_DB_HOST", "127.0.0.1:5433", 1);
  setenv("TALLYWISE_DB_PASS", "p'w\\", 1);
  unsetenv("TALLYWISE_DB_NAME");
  auto config = LoadConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->DatabaseUser, " app ");
  EXPECT_EQ((*config)->DatabaseHost, "127.0.0.1:5433");
  EXPECT_EQ((*config)->DatabasePassword, "p'w\\");
  unsetenv("TALLYWISE_DB_USER");
  unsetenv("TALLYWISE_DB_HOST");
  unsetenv("TALLYWISE_DB_PASS");
  config = LoadConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->DatabaseUser, "");
  EXPECT_EQ((*config)->DatabaseHost, "");
  EXPECT_EQ((*config)->DatabasePassword, "");
}

}  // namespace
}  // namespace tallywise::config
