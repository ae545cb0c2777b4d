// repository.hpp: the storage operations of the web layer over PostgreSQL.
//
// Each operation sends statements with fixed text (statements.hpp) through the pool and maps
// the rows back onto the records: one or two single statements each, except NewBudget, whose
// lock, count and two inserts run in one transaction (transaction.hpp). No caching, and
// no retries but these: an insert whose generated identifier another instance of the program
// has taken already is sent again with the next identifier (idconflict.hpp), for NewBudget as
// a new transaction; and a transaction the server aborts as a serialization failure or
// deadlock is run again.
//
// Example:
//   storage::Repository repository(*db, *ids);
//   auto user = repository.UserByUsername("ada@example.org");
#pragma once

#include <string_view>
#include <vector>

#include "pgwire/db.hpp"
#include "tallywise.hpp"

namespace tallywise::storage {

// Repository borrows `db` and `ids`, which must outlive it. Thread-safe; no state of its own.
// Errors: "pg: no rows in result set" / "pg: multiple rows in result set" where exactly one row
// is needed, "pg: can't find column=... in model=..." for a column that names no field, the
// server's and the pool's errors otherwise. CreateUser and NewBudget let ulid::TimeTooBig
// escape before anything more is sent; they try up to kIdentifierAttempts identifiers while
// the server refuses them as taken, and the record carries the last one tried.
class Repository : public tallywise::ModelService {
 public:
  Repository(pgwire::DB& db, tallywise::IDGenerator& ids) : db_(db), ids_(ids) {}

  [[nodiscard]] Result<tallywise::Budget> Budget(std::string_view id) override;
  [[nodiscard]] Result<tallywise::Budget> BudgetOfUser(std::string_view id,
                                                       std::string_view userID) override;
  [[nodiscard]] Result<std::vector<tallywise::Budget>> BudgetsForUser(
      std::string_view id) override;
  [[nodiscard]] Status CreateUser(tallywise::User& user) override;
  [[nodiscard]] Result<tallywise::Budget> NewBudget(std::string_view name,
                                                    std::string_view userID) override;
  [[nodiscard]] Result<tallywise::User> User(std::string_view id) override;
  [[nodiscard]] Result<tallywise::User> UserByUsername(std::string_view username) override;
  // Ping sends "SELECT 1" through the pool, once, like any other statement.
  [[nodiscard]] Status Ping() override;

 private:
  pgwire::DB& db_;
  tallywise::IDGenerator& ids_;
};

}  // namespace tallywise::storage
