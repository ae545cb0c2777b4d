/*
 * Compares the SQL text that each statement builder returns with the full expected string, with no
 * server involved. The first test covers the builders for lookups, inserts, the lock and the
 * count, including empty, quoted and NUL-bearing arguments. The second takes the quoting function
 * they rely on by itself. The tests share no state.
 */
#include "storage/statements.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tallywise::storage::statements;
using namespace std::string_literals;

// The match is byte for byte, so even a change in spacing, column order or identifier quoting
// fails here.
TEST(Statements, ExactTexts) {
  struct Case {
    const char* name;
    // Filled while the table is initialised, so every builder has run before the first comparison.
    std::string sql;
    std::string want;
  };
  // Common start of the user lookups; it ends in a blank after WHERE, and each case appends its
  // own condition.
  const std::string user = R"(SELECT "user"."id", "user"."email", "user"."password", "user"."name" FROM "users" AS "user" WHERE )";
  // An empty key turns into NULL, and since "= NULL" is never true in SQL, such a lookup matches
  // no row; the e-mail lookup keeps '' instead. In inserts, an empty field becomes DEFAULT and its
  // column joins RETURNING, which is absent when there is nothing to read back. Emptiness is
  // judged before NULs are dropped: the name "\0"s has one byte, so it becomes '' and not DEFAULT.
  // The s suffix matters, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"budget", SelectBudget("01A"),
       R"(SELECT "budget"."id", "budget"."name", "budget"."last_modification" FROM "budgets" AS "budget" WHERE "budget"."id" = '01A')"},
      {"budget, empty id", SelectBudget(""),
       R"(SELECT "budget"."id", "budget"."name", "budget"."last_modification" FROM "budgets" AS "budget" WHERE "budget"."id" = NULL)"},
      {"user", SelectUser("01U"), user + R"("user"."id" = '01U')"},
      {"user, empty id", SelectUser(""), user + R"("user"."id" = NULL)"},
      {"by e-mail", SelectUserByEmail("ada@example.org"),
       user + R"((email = 'ada@example.org') LIMIT 1)"},
      {"by e-mail, empty", SelectUserByEmail(""), user + R"((email = '') LIMIT 1)"},
      {"by e-mail, quote and backslash", SelectUserByEmail(R"(x' OR ''='\)"),
       user + R"((email = 'x'' OR ''''=''\') LIMIT 1)"},
      {"all user columns", SelectUserAllColumns("01U"),
       R"(SELECT "user".* FROM "users" AS "user" WHERE "user"."id" = '01U')"},
      {"budgets of user", SelectBudgetsOfUser("01U"),
       R"(SELECT user_budgets.*, "budget"."id", "budget"."name", "budget"."last_modification" FROM "budgets" AS "budget" JOIN user_budgets ON (user_budgets."user_id") IN (('01U')) WHERE ("budget"."id" = user_budgets."budget_id"))"},
      {"budget of user", SelectBudgetOfUser("01B", "01U"),
       R"(SELECT "budget"."id", "budget"."name", "budget"."last_modification" FROM "budgets" AS "budget" JOIN "user_budgets" ON ("user_budgets"."budget_id" = "budget"."id") WHERE "budget"."id" = '01B' AND "user_budgets"."user_id" = '01U')"},
      {"budget of user, empty ids", SelectBudgetOfUser("", ""),
       R"(SELECT "budget"."id", "budget"."name", "budget"."last_modification" FROM "budgets" AS "budget" JOIN "user_budgets" ON ("user_budgets"."budget_id" = "budget"."id") WHERE "budget"."id" = NULL AND "user_budgets"."user_id" = NULL)"},
      {"new budget", InsertBudget("01B", "Home"),
       R"(INSERT INTO "budgets" ("id", "name", "last_modification") VALUES ('01B', 'Home', DEFAULT) RETURNING "last_modification")"},
      {"new budget, empty name", InsertBudget("01B", ""),
       R"(INSERT INTO "budgets" ("id", "name", "last_modification") VALUES ('01B', DEFAULT, DEFAULT) RETURNING "name", "last_modification")"},
      {"new budget, quote and NUL", InsertBudget("01B", "O'Brien\0s"s),
       R"(INSERT INTO "budgets" ("id", "name", "last_modification") VALUES ('01B', 'O''Briens', DEFAULT) RETURNING "last_modification")"},
      {"membership", InsertUserBudget({"01U", "01B"}),
       R"(INSERT INTO "user_budgets" ("user_id", "budget_id") VALUES ('01U', '01B'))"},
      {"membership, empty user", InsertUserBudget({"", "01B"}),
       R"(INSERT INTO "user_budgets" ("user_id", "budget_id") VALUES (DEFAULT, '01B') RETURNING "user_id")"},
      {"lock of a user's budget creations", LockBudgetsOfUser("01U'"),
       R"(SELECT pg_advisory_xact_lock(29815, hashtext('01U''')))"},
      {"count of a user's budgets", CountBudgetsOfUser("01U"),
       R"(SELECT count(*) FROM "user_budgets" WHERE "user_budgets"."user_id" = '01U')"},
      {"user insert", InsertUser({"01U", "a@b.c", "$2a$10$x", "Ada", {}}),
       R"(INSERT INTO "users" ("id", "email", "password", "name") VALUES ('01U', 'a@b.c', '$2a$10$x', 'Ada'))"},
      {"user insert, empty fields", InsertUser({"01U", "", "$2a", "", {}}),
       R"(INSERT INTO "users" ("id", "email", "password", "name") VALUES ('01U', DEFAULT, '$2a', DEFAULT) RETURNING "email", "name")"},
      {"user insert, all empty but id", InsertUser({"01U", "", "", "", {}}),
       R"(INSERT INTO "users" ("id", "email", "password", "name") VALUES ('01U', DEFAULT, DEFAULT, DEFAULT) RETURNING "email", "password", "name")"},
      {"user insert, multi-byte and NUL", InsertUser({"01U", "\xc3\xa9'\0"s, "p", "\0"s, {}}),
       "INSERT INTO \"users\" (\"id\", \"email\", \"password\", \"name\") VALUES ('01U', '\xc3\xa9''', 'p', '')"},
  };
  // EXPECT rather than ASSERT lets one run report every differing statement, by case name.
  for (const Case& c : cases) EXPECT_EQ(c.sql, c.want) << c.name;
}

// Covers the quoting rules without any SQL around them.
TEST(Statements, LiteralForms) {
  struct Case {
    // std::string keeps embedded NULs that a const char* would cut off.
    std::string in, want;
  };
  // Each inner quote counts twice and the enclosing pair adds two: one quote gives four, two give
  // six. A backslash passes through unchanged and does not shield the quote after it, which is
  // still doubled.
  const Case cases[] = {
      {"", "''"}, {"'", "''''"}, {"''", "''''''"}, {"\0"s, "''"}, {"a\0'\0b"s, "'a''b'"},
      {"\\'", "'\\'''"},
  };
  // PrintToString shows NUL bytes as visible escapes in the failure message.
  for (const Case& c : cases) EXPECT_EQ(Literal(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
