#include "base/hostport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallywise::base {
namespace {

// The split in one line: "host | port", a '[' before a bracketed host, or the error.
std::string Rendered(std::string_view text) {
  const auto split = SplitHostPort(text);
  if (!split) return "error: " + split.error().message;
  return (split->bracketed ? "[" : "") + std::string(split->host) + " | " +
         std::string(split->port);
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      // The forms the database settings have always accepted, and refused.
      {"127.0.0.1:6543", "127.0.0.1 | 6543"},
      {"db.example:5432", "db.example | 5432"},
      {"[::1]:5432", "[::1 | 5432"},
      {"db.example:postgresql", "db.example | postgresql"},
      {"db.example:", "db.example | "},
      {":5432", " | 5432"},
      {"[]:5432", "[ | 5432"},
      {"a]b:5432", "a]b | 5432"},
      {"db.example", "error: missing port in address"},
      {"", "error: missing port in address"},
      {"::1", "error: too many colons in address"},
      {"::1:5432", "error: too many colons in address"},
      {"[::1]", "error: missing port in address"},
      {"[::1]x:5432", "error: missing port in address"},
      {"[::1]:5432:1", "error: too many colons in address"},
      {"[a]]:5432", "error: missing port in address"},
      {"[::1:5432", "error: missing ']' in address"},
      // The listener's default address and a bracketed IPv4 address.
      {":1323", " | 1323"},
      {"[127.0.0.1]:0", "[127.0.0.1 | 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rendered(c.text), c.want) << c.text;
}

TEST(SplitHostPort, PartsAreViewsIntoTheText) {
  const std::string text = "[fe80::1]:80";
  const auto split = SplitHostPort(text);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->host.data(), text.data() + 1);
  EXPECT_EQ(split->port.data(), text.data() + 10);
}

}  // namespace
}  // namespace tallywise::base
