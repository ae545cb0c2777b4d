// statements.hpp: the exact SQL texts of the repository's operations.
//
// Values travel inside the text as literals: a single quote, the bytes with every quote doubled
// and every NUL left out, a single quote. An empty record field becomes DEFAULT in an INSERT
// (and is read back with RETURNING) and NULL in a comparison with a key column. The literals
// are sound only while the server keeps standard_conforming_strings on and a client encoding
// in which a quote byte is always a quote (Conn checks both before sending).
#pragma once

#include <string>
#include <string_view>

#include "tallywise.hpp"

namespace tallywise::storage::statements {

// Literal is the quoted form of `value` ('' for the empty text).
[[nodiscard]] std::string Literal(std::string_view value);

[[nodiscard]] std::string SelectBudget(std::string_view id);
[[nodiscard]] std::string SelectBudgetsOfUser(std::string_view userID);
// SelectBudgetOfUser finds budget `id` only through a membership row of user `userID`.
[[nodiscard]] std::string SelectBudgetOfUser(std::string_view id, std::string_view userID);
// InsertBudget writes the budget with its last_modification as DEFAULT.
[[nodiscard]] std::string InsertBudget(std::string_view id, std::string_view name);
[[nodiscard]] std::string InsertUserBudget(const tallywise::UserBudget& link);
// LockBudgetsOfUser takes a lock, held to the end of the transaction, that every budget
// creation for user `userID` takes first, so that counting and inserting do not interleave.
[[nodiscard]] std::string LockBudgetsOfUser(std::string_view userID);
// CountBudgetsOfUser counts the membership rows of user `userID`.
[[nodiscard]] std::string CountBudgetsOfUser(std::string_view userID);

[[nodiscard]] std::string SelectUser(std::string_view id);
[[nodiscard]] std::string SelectUserByEmail(std::string_view username);
[[nodiscard]] std::string SelectUserAllColumns(std::string_view id);
[[nodiscard]] std::string InsertUser(const tallywise::User& user);

// The health check's statement: touches no table, so it succeeds whenever the server answers.
inline constexpr std::string_view kPing = "SELECT 1";

}  // namespace tallywise::storage::statements
