// budgetservice.cpp: the budget operations of Repository and their statements.
#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "storage/idconflict.hpp"
#include "storage/literal.hpp"
#include "storage/model.hpp"
#include "storage/repository.hpp"

namespace tallywise::storage {

namespace statements {

std::string SelectBudget(std::string_view id) {
  return "SELECT \"budget\".\"id\", \"budget\".\"name\", \"budget\".\"last_modification\" "
         "FROM \"budgets\" AS \"budget\" WHERE \"budget\".\"id\" = " +
         KeyValue(id);
}

std::string SelectBudgetsOfUser(std::string_view userID) {
  return "SELECT user_budgets.*, \"budget\".\"id\", \"budget\".\"name\", "
         "\"budget\".\"last_modification\" FROM \"budgets\" AS \"budget\" JOIN user_budgets ON "
         "(user_budgets.\"user_id\") IN ((" +
         KeyValue(userID) + ")) WHERE (\"budget\".\"id\" = user_budgets.\"budget_id\")";
}

std::string SelectBudgetOfUser(std::string_view id, std::string_view userID) {
  return "SELECT \"budget\".\"id\", \"budget\".\"name\", \"budget\".\"last_modification\" "
         "FROM \"budgets\" AS \"budget\" JOIN \"user_budgets\" ON "
         "(\"user_budgets\".\"budget_id\" = \"budget\".\"id\") WHERE \"budget\".\"id\" = " +
         KeyValue(id) + " AND \"user_budgets\".\"user_id\" = " + KeyValue(userID);
}

std::string InsertBudget(std::string_view id, std::string_view name) {
  const Field fields[] = {{"id", id}, {"name", name}, {"last_modification", {}}};
  return Insert("budgets", fields);
}

std::string InsertUserBudget(const tallywise::UserBudget& link) {
  const Field fields[] = {{"user_id", link.UserID}, {"budget_id", link.BudgetID}};
  return Insert("user_budgets", fields);
}

// The lock is an advisory one: no table lock, no row rights beyond the ones the operation
// needs. Its first key marks budget creation (the bytes "tw" read as a number); the second is
// the user's identifier hashed, so that two users whose identifiers hash alike only wait for
// each other.
std::string LockBudgetsOfUser(std::string_view userID) {
  return "SELECT pg_advisory_xact_lock(29815, hashtext(" + Literal(userID) + "))";
}

std::string CountBudgetsOfUser(std::string_view userID) {
  return "SELECT count(*) FROM \"user_budgets\" WHERE \"user_budgets\".\"user_id\" = " +
         KeyValue(userID);
}

}  // namespace statements

namespace {

// CountSink keeps the number in the one column of the one row.
class CountSink final : public pgwire::RowSink {
 public:
  Status Columns(std::span<const std::string>) override { return {}; }
  Status Row(std::span<const std::optional<std::string_view>> values) override {
    if (values.size() != 1 || !values[0]) return Fail("pg: count returned no number");
    count = 0;
    for (char c : *values[0]) {
      if (c < '0' || c > '9') return Fail("pg: count returned no number");
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    return {};
  }
  std::size_t count = 0;
};

}  // namespace

Result<tallywise::Budget> Repository::Budget(std::string_view id) {
  tallywise::Budget budget;
  RecordSink sink(budget);
  if (auto s = db_.ExecOne(statements::SelectBudget(id), &sink); !s) return Fail(s.error());
  return budget;
}

Result<tallywise::Budget> Repository::BudgetOfUser(std::string_view id,
                                                  std::string_view userID) {
  // One statement: a budget without the caller's membership row is simply not found.
  tallywise::Budget budget;
  RecordSink sink(budget);
  if (auto s = db_.ExecOne(statements::SelectBudgetOfUser(id, userID), &sink); !s) {
    return Fail(s.error());
  }
  return budget;
}

Result<std::vector<tallywise::Budget>> Repository::BudgetsForUser(std::string_view id) {
  // The user's row first: an unknown user is an error, not an empty list.
  tallywise::User user;
  RecordSink userSink(user);
  if (auto s = db_.ExecOne(statements::SelectUserAllColumns(id), &userSink); !s) {
    return Fail(s.error());
  }
  BudgetListSink budgetSink(user.Budgets);
  if (auto rows = db_.Exec(statements::SelectBudgetsOfUser(user.ID), &budgetSink); !rows) {
    return Fail(rows.error());
  }
  return std::move(user.Budgets);
}

Result<tallywise::Budget> Repository::NewBudget(std::string_view name, std::string_view userID) {
  // Both inserts in one transaction: a failure of the second, or of the connection between
  // them, leaves no budget without its membership row. A refused identifier aborts the
  // transaction, so the next identifier is tried in a new one. Before them, the bound on the
  // user's budgets: under the user's lock the count is taken by a statement of its own, whose
  // snapshot (read committed) sees every creation that held the lock before, so concurrent
  // creations cannot pass the bound.
  tallywise::Budget budget;
  for (int attempt = 1;; ++attempt) {
    const std::string id = ids_.New();  // may throw TimeTooBig; nothing is sent then
    auto stored = db_.InTransaction([&](pgwire::Tx& tx) -> Status {
      if (auto locked = tx.Exec(statements::LockBudgetsOfUser(userID), nullptr); !locked) {
        return Fail(locked.error());
      }
      CountSink held;
      if (auto counted = tx.ExecOne(statements::CountBudgetsOfUser(userID), &held); !counted) {
        return Fail(counted.error());
      }
      if (held.count >= kMaxBudgetsPerUser) {
        return Fail(fmt::format("user {} has {} budgets; {} is the most allowed", userID,
                                held.count, kMaxBudgetsPerUser),
                    ErrorKind::kLimit);
      }
      budget = tallywise::Budget{};
      budget.ID = id;
      budget.Name = std::string(name);
      RecordSink budgetSink(budget);
      if (auto rows = tx.Exec(statements::InsertBudget(budget.ID, budget.Name), &budgetSink);
          !rows) {
        return Fail(rows.error());
      }
      tallywise::UserBudget link{std::string(userID), budget.ID};
      RecordSink linkSink(link);
      if (auto rows = tx.Exec(statements::InsertUserBudget(link), &linkSink); !rows) {
        return Fail(rows.error());
      }
      return {};
    });
    if (stored) return budget;
    // Another instance took this identifier: the next one of the stream (idconflict.hpp).
    if (attempt == kIdentifierAttempts || !IdentifierTaken(stored.error(), "budgets")) {
      return Fail(stored.error());
    }
  }
}

}  // namespace tallywise::storage
