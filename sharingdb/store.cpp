#include "sharingdb/store.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "postgres/literal.hpp"
#include "postgres/statements.hpp"

namespace tallywise::sharingdb {

using http::Refuse;
using Kind = http::StoreError::Kind;

std::string Statement(std::string_view text, std::span<const std::string_view> values) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      const std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
      out += n < values.size() ? postgres::statements::Literal(values[n]) : "NULL";
      ++i;
      continue;
    }
    out += ch;
  }
  return out;
}

namespace {

using Values = std::vector<std::optional<std::string>>;

class Rows final : public postgres::RowSink {
 public:
  std::vector<Values> rows;
  Status Columns(std::span<const std::string>) override { return {}; }
  Status Row(std::span<const std::optional<std::string_view>> values) override {
    auto& row = rows.emplace_back();
    for (const auto& v : values) row.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
    return {};
  }
};

std::int64_t number(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// What a server error means for the page.
http::StoreError classify(Error error) {
  Kind kind = Kind::kFailed;
  if (error.sqlstate == "42P01" || error.sqlstate == "42703") kind = Kind::kNotMigrated;
  if (error.constraint == "user_budgets_one_owner") kind = Kind::kLastOwner;
  return http::StoreError{kind, std::move(error)};
}

bool retryable(const http::StoreError& e) {
  return e.error.sqlstate == "40001" || e.error.sqlstate == "40P01";
}

// One transaction on one connection. Exec runs a statement of it; the first failure is kept
// and every later Exec fails with it.
class Tx {
 public:
  explicit Tx(postgres::Pool& pool) : pool_(pool) {}
  ~Tx() {
    if (conn_) pool_.Release(std::move(conn_), failed_ ? &failed_->error : nullptr);
  }

  http::StoreResult<std::vector<Values>> Exec(std::string_view text,
                                           std::initializer_list<std::string_view> values) {
    if (failed_) return std::unexpected(*failed_);
    const std::string sql = Statement(text, std::span(values.begin(), values.size()));
    Rows sink;
    Result<std::int64_t> done;
    if (!conn_) {
      auto conn = pool_.Acquire(sql);
      if (!conn) return fail(std::move(conn.error()));
      conn_ = std::move(*conn);
      done = conn_->Receive(&sink);
    } else {
      done = conn_->Query(sql, &sink);
    }
    if (!done) return fail(std::move(done.error()));
    return std::move(sink.rows);
  }

  // Ends the transaction: COMMIT when all went well, else ROLLBACK (the failure is returned).
  http::StoreResult<void> End(bool commit) {
    if (failed_ || !commit) {
      if (conn_ && !conn_->Broken()) (void)conn_->Query("ROLLBACK", nullptr);
      if (failed_) return std::unexpected(*failed_);
      return {};
    }
    auto done = Exec("COMMIT", {});
    if (!done) return std::unexpected(done.error());
    return {};
  }

 private:
  std::unexpected<http::StoreError> fail(Error error) {
    failed_ = classify(std::move(error));
    return std::unexpected(*failed_);
  }

  postgres::Pool& pool_;
  std::unique_ptr<postgres::Conn> conn_;
  std::optional<http::StoreError> failed_;
};

// Runs `body(tx)` between BEGIN and COMMIT, again when the server asks for a retry.
template <class Body>
http::StoreResult<void> inTransaction(postgres::Pool& pool, Body body) {
  for (int attempt = 1;; ++attempt) {
    Tx tx(pool);
    auto begun = tx.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ", {});
    http::StoreResult<void> result;
    if (begun) result = body(tx);
    const bool ok = begun && result.has_value();
    auto ended = tx.End(ok);
    if (!begun) result = std::unexpected(begun.error());
    if (result && !ended) result = std::unexpected(ended.error());
    if (result || !retryable(result.error()) || attempt == 3) return result;
  }
}

// The actor's role in the budget, its membership locked; kNotFound when none.
http::StoreResult<http::Role> lockRole(Tx& tx, std::string_view budgetID,
                                       std::string_view userID) {
  auto rows = tx.Exec("SELECT role FROM user_budgets WHERE budget_id = $1 AND user_id = $2 "
                      "FOR UPDATE", {budgetID, userID});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Refuse(Kind::kNotFound, "no such budget or no member of it");
  auto role = http::ParseRole(rows->front()[0].value_or(""));
  if (!role) return Refuse(Kind::kFailed, "unknown role stored");
  return *role;
}

http::StoreResult<void> log(Tx& tx, IDGenerator& ids, std::string_view budgetID,
                            const http::Actor& actor, std::string_view kind,
                            std::optional<std::string_view> before,
                            std::optional<std::string_view> after) {
  const std::string id = ids.New();
  // A missing value is written as NULL.
  auto done = tx.Exec(
      fmt::format("INSERT INTO activity (id, budget_id, actor_id, actor_name, kind, before, "
                  "after) VALUES ($1, $2, $3, $4, $5, {}, {})",
                  before ? "$6" : "NULL", after ? "$7" : "NULL"),
      {id, budgetID, actor.ID, actor.Name, kind, before.value_or(""), after.value_or("")});
  if (!done) return std::unexpected(done.error());
  return {};
}

constexpr const char* kStale = "Someone changed this since you opened the page.";
constexpr const char* kLastOwner = "A budget keeps at least one owner.";

}  // namespace

http::StoreResult<http::SharedBudget> Store::BudgetForMember(std::string_view budgetID,
                                                             std::string_view userID) {
  http::SharedBudget budget;
  auto done = inTransaction(pool_, [&](Tx& tx) -> http::StoreResult<void> {
    auto rows = tx.Exec(
        "SELECT b.id, b.name, b.version, m.user_id, u.name, u.email, m.role, m.version "
        "FROM budgets b JOIN user_budgets m ON m.budget_id = b.id "
        "JOIN users u ON u.id = m.user_id "
        "WHERE b.id = $1 AND EXISTS (SELECT FROM user_budgets me "
        "WHERE me.budget_id = b.id AND me.user_id = $2) "
        "ORDER BY CASE m.role WHEN 'owner' THEN 0 WHEN 'editor' THEN 1 ELSE 2 END, "
        "u.name, m.user_id",
        {budgetID, userID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kNotFound, "no such budget or no member of it");
    budget = {};
    for (const Values& r : *rows) {
      budget.ID = r[0].value_or("");
      budget.Name = r[1].value_or("");
      budget.Version = number(r[2]);
      http::Member m{r[3].value_or(""), r[4].value_or(""), r[5].value_or(""),
                     http::ParseRole(r[6].value_or("")).value_or(http::Role::kViewer),
                     number(r[7])};
      if (m.UserID == userID) budget.MyRole = m.MemberRole;
      budget.Members.push_back(std::move(m));
    }
    budget.MyID = std::string(userID);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return budget;
}

http::StoreResult<void> Store::Rename(const http::Actor& actor, std::string_view budgetID,
                                      std::int64_t version, std::string_view name) {
  return inTransaction(pool_, [&](Tx& tx) -> http::StoreResult<void> {
    auto role = lockRole(tx, budgetID, actor.ID);
    if (!role) return std::unexpected(role.error());
    if (*role != http::Role::kOwner) return Refuse(Kind::kForbidden, "not an owner");
    auto rows = tx.Exec("SELECT name, version FROM budgets WHERE id = $1 FOR UPDATE",
                        {budgetID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kNotFound, "no such budget");
    if (number(rows->front()[1]) != version) return Refuse(Kind::kStale, kStale);
    const std::string before = rows->front()[0].value_or("");
    if (auto up = tx.Exec("UPDATE budgets SET name = $2, version = version + 1 WHERE id = $1",
                          {budgetID, name});
        !up) {
      return std::unexpected(up.error());
    }
    return log(tx, ids_, budgetID, actor, "renamed", before, name);
  });
}

http::StoreResult<void> Store::SetRole(const http::Actor& actor, std::string_view budgetID,
                                       std::string_view memberID, std::int64_t version,
                                       http::Role role) {
  return inTransaction(pool_, [&](Tx& tx) -> http::StoreResult<void> {
    auto mine = lockRole(tx, budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != http::Role::kOwner) return Refuse(Kind::kForbidden, "not an owner");
    auto rows = tx.Exec(
        "SELECT m.role, m.version, u.name, (SELECT count(*) FROM user_budgets o "
        "WHERE o.budget_id = m.budget_id AND o.role = 'owner') "
        "FROM user_budgets m JOIN users u ON u.id = m.user_id "
        "WHERE m.budget_id = $1 AND m.user_id = $2 FOR UPDATE OF m",
        {budgetID, memberID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kNotFound, "no such member of this budget");
    const Values& r = rows->front();
    if (number(r[1]) != version) return Refuse(Kind::kStale, kStale);
    const std::string before = r[0].value_or("");
    if (before == "owner" && role != http::Role::kOwner && number(r[3]) <= 1) {
      return Refuse(Kind::kLastOwner, kLastOwner);
    }
    if (auto up = tx.Exec("UPDATE user_budgets SET role = $3, version = version + 1 "
                          "WHERE budget_id = $1 AND user_id = $2",
                          {budgetID, memberID, http::RoleName(role)});
        !up) {
      return std::unexpected(up.error());
    }
    const std::string who = r[2].value_or("");
    return log(tx, ids_, budgetID, actor, "role changed", fmt::format("{}: {}", who, before),
               fmt::format("{}: {}", who, http::RoleName(role)));
  });
}

http::StoreResult<void> Store::RemoveMember(const http::Actor& actor, std::string_view budgetID,
                                            std::string_view memberID) {
  return inTransaction(pool_, [&](Tx& tx) -> http::StoreResult<void> {
    auto mine = lockRole(tx, budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != http::Role::kOwner && memberID != actor.ID) {
      return Refuse(Kind::kForbidden, "not an owner");
    }
    auto rows = tx.Exec(
        "SELECT m.role, u.name, (SELECT count(*) FROM user_budgets o "
        "WHERE o.budget_id = m.budget_id AND o.role = 'owner') "
        "FROM user_budgets m JOIN users u ON u.id = m.user_id "
        "WHERE m.budget_id = $1 AND m.user_id = $2 FOR UPDATE OF m",
        {budgetID, memberID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kNotFound, "no such member of this budget");
    const Values& r = rows->front();
    if (r[0].value_or("") == "owner" && number(r[2]) <= 1) {
      return Refuse(Kind::kLastOwner, kLastOwner);
    }
    if (auto del = tx.Exec("DELETE FROM user_budgets WHERE budget_id = $1 AND user_id = $2",
                           {budgetID, memberID});
        !del) {
      return std::unexpected(del.error());
    }
    const std::string who = r[1].value_or("");
    return log(tx, ids_, budgetID, actor,
               memberID == actor.ID ? "member left" : "member removed",
               fmt::format("{}: {}", who, r[0].value_or("")), std::nullopt);
  });
}

http::StoreResult<void> Store::DeleteBudget(const http::Actor& actor, std::string_view budgetID) {
  return inTransaction(pool_, [&](Tx& tx) -> http::StoreResult<void> {
    auto mine = lockRole(tx, budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != http::Role::kOwner) return Refuse(Kind::kForbidden, "not an owner");
    // Invitations and activity go with the budget by their foreign keys.
    if (auto del = tx.Exec("DELETE FROM user_budgets WHERE budget_id = $1", {budgetID}); !del) {
      return std::unexpected(del.error());
    }
    if (auto del = tx.Exec("DELETE FROM budgets WHERE id = $1", {budgetID}); !del) {
      return std::unexpected(del.error());
    }
    return {};
  });
}

}  // namespace tallywise::sharingdb
