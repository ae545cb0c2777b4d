/*
 * Stores shared budgets, their members, invitations and activity log, and user accounts in
 * PostgreSQL. A change runs its lambda through inTransaction; in a typical budget change lockRole
 * first fixes the actor's role, the lambda then checks and writes, and log adds a line in the same
 * transaction, so both commit or neither does. A refusal or server error leaves the lambda as a
 * StoreError and rolls everything back. The lambda may run again after a serialization failure or
 * deadlock, so results captured from outside are set anew in each run. Some single-statement reads
 * go through readOnce instead.
 */
#include "sharingdb/store.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pgwire/transaction.hpp"
#include "pgwire/param.hpp"

namespace tallywise::sharingdb {

using http::Refuse;
using Kind = http::StoreError::Kind;

namespace {

using Values = std::vector<std::optional<std::string>>;

// Collects the rows of one statement as owned strings, so that they can be moved out once the
// statement is done. A row without columns still adds an empty entry, which lets AcceptInvite test
// for existence with a bare SELECT FROM.
class Rows final : public pgwire::RowSink {
 public:
  std::vector<Values> rows;
  Status Columns(std::span<const std::string>) override { return {}; }
  Status Row(std::span<const std::optional<std::string_view>> values) override {
    auto& row = rows.emplace_back();
    for (const auto& v : values) row.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
    return {};
  }
};

// Reads a number sent as text. NULL, text without a leading number and a value too large for 64
// bits all give 0, so callers cannot tell those from a stored 0.
std::int64_t number(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// What a server error means for the page.
http::StoreError classify(Error error) {
  Kind kind = Kind::kFailed;
  // In PostgreSQL 42P01 is an undefined table and 42703 an undefined column: the schema lacks
  // something the statement names.
  if (error.sqlstate == "42P01" || error.sqlstate == "42703") kind = Kind::kNotMigrated;
  // Tested last, so the constraint wins over the SQLSTATE. A breach reported by the database gets
  // the same kind as the refusals that SetRole and RemoveMember make themselves.
  if (error.constraint == "user_budgets_one_owner") kind = Kind::kLastOwner;
  return http::StoreError{kind, std::move(error)};
}

// One transaction's statements. Exec runs a statement of it with `values` in its placeholders;
// a server error is kept (classified) for the caller of inTransaction.
class Tx {
 public:
  Tx(pgwire::Tx& tx, std::optional<http::StoreError>& failure) : tx_(tx), failure_(failure) {}

  http::StoreResult<std::vector<Values>> Exec(std::string_view text, const pgwire::Params& values) {
    Rows sink;
    auto done = tx_.Execute(text, values, &sink);
    if (!done) {
      // Kept as well as returned: failure_ refers to the outcome in inTransaction, while the
      // returned copy lets the body stop at once.
      failure_ = classify(std::move(done.error()));
      return std::unexpected(*failure_);
    }
    return std::move(sink.rows);
  }

 private:
  pgwire::Tx& tx_;
  std::optional<http::StoreError>& failure_;
};

// Runs `body(tx)` in one transaction (pgwire retries it whole on 40001/40P01). A refusal of
// the body rolls the transaction back and is answered as it is.
template <class Body>
http::StoreResult<void> inTransaction(pgwire::DB& db, Body body) {
  std::optional<http::StoreError> outcome;
  auto done = db.InTransaction([&](pgwire::Tx& raw) -> Status {
    // Each attempt starts without the failure of the one before; otherwise a failed COMMIT after a
    // successful body would be reported as that old failure.
    outcome.reset();
    Tx tx(raw, outcome);
    auto result = body(tx);
    if (result) return {};
    // A refusal made by the body gets into outcome only here. Its error also goes to pgwire, which
    // needs the SQLSTATE to decide on a retry.
    outcome = std::move(result.error());
    return Fail(outcome->error);
  });
  if (done) return {};
  if (outcome) return std::unexpected(std::move(*outcome));
  // Without an outcome the body did not fail: the error came from around it, such as BEGIN or
  // COMMIT.
  return std::unexpected(classify(std::move(done.error())));
}

// One statement alone, outside a transaction: a read that one statement answers consistently
// needs no BEGIN and COMMIT (two round trips fewer).
http::StoreResult<std::vector<Values>> readOnce(pgwire::DB& db, std::string_view text,
                                                const pgwire::Params& values) {
  Rows sink;
  auto done = db.Execute(text, values, &sink);
  if (!done) return std::unexpected(classify(std::move(done.error())));
  return std::move(sink.rows);
}

// The actor's role in the budget, its membership locked; kNotFound when none.
http::StoreResult<http::Role> lockRole(Tx& tx, std::string_view budgetID,
                                       std::string_view userID) {
  // FOR UPDATE holds the membership row until the transaction ends, so the actor's role cannot be
  // changed or removed between this check and the writes that rely on it.
  auto rows = tx.Exec("SELECT role FROM user_budgets WHERE budget_id = $1 AND user_id = $2 "
                      "FOR UPDATE", {budgetID, userID});
  if (!rows) return std::unexpected(rows.error());
  // A budget that does not exist and one the user is not in give the same answer, so it does not
  // tell which IDs exist.
  if (rows->empty()) return Refuse(Kind::kNotFound, "no such budget or no member of it");
  auto role = http::ParseRole(rows->front()[0].value_or(""));
  if (!role) return Refuse(Kind::kFailed, "unknown role stored");
  return *role;
}

// Removes a budget and its memberships; its invitations and activity go with it by their
// foreign keys.
http::StoreResult<void> removeBudget(Tx& tx, std::string_view budgetID) {
  if (auto del = tx.Exec("DELETE FROM user_budgets WHERE budget_id = $1", {budgetID}); !del) {
    return std::unexpected(del.error());
  }
  if (auto del = tx.Exec("DELETE FROM budgets WHERE id = $1", {budgetID}); !del) {
    return std::unexpected(del.error());
  }
  return {};
}

// Adds one line to the activity log, in the transaction of the change it describes. The actor's
// name is stored as text beside the ID, so a line keeps the name given at that time.
http::StoreResult<void> log(Tx& tx, IDGenerator& ids, std::string_view budgetID,
                            const http::Actor& actor, std::string_view kind,
                            std::optional<std::string_view> before,
                            std::optional<std::string_view> after) {
  const std::string id = ids.New();
  // A missing value is written as NULL.
  auto done = tx.Exec(
      "INSERT INTO activity (id, budget_id, actor_id, actor_name, kind, before, after) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {id, budgetID, actor.ID, actor.Name, kind, before, after});
  if (!done) return std::unexpected(done.error());
  return {};
}

constexpr const char* kStale = "Someone changed this since you opened the page.";
constexpr const char* kLastOwner = "A budget keeps at least one owner.";

}  // namespace

// Reads one row per member, with the budget's columns repeated on each. The EXISTS clause empties
// the whole result unless the user is a member. Owners come first, then editors, then the rest, by
// name within a role and by ID for equal names.
http::StoreResult<http::SharedBudget> Store::BudgetForMember(std::string_view budgetID,
                                                             std::string_view userID) {
  auto rows = readOnce(
      db_,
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
  http::SharedBudget budget;
  budget.Members.reserve(rows->size());
  for (const Values& r : *rows) {
    budget.ID = r[0].value_or("");
    budget.Name = r[1].value_or("");
    budget.Version = number(r[2]);
    // An unknown stored role is shown as viewer here, while lockRole refuses it before a write.
    http::Member m{r[3].value_or(""), r[4].value_or(""), r[5].value_or(""),
                   http::ParseRole(r[6].value_or("")).value_or(http::Role::kViewer),
                   number(r[7])};
    if (m.UserID == userID) budget.MyRole = m.MemberRole;
    budget.Members.push_back(std::move(m));
  }
  budget.MyID = std::string(userID);
  return budget;
}

// Renames the budget if the caller's version is still the stored one. When two owners both opened
// version 4, the row lock serves them in turn: the first makes it 5, and the second then finds 5
// instead of 4 and gets kStale.
http::StoreResult<void> Store::Rename(const http::Actor& actor, std::string_view budgetID,
                                      std::int64_t version, std::string_view name) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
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

// Changes a member's role. The version is that of the membership row, not of the budget, so a
// rename in between does not make it stale.
http::StoreResult<void> Store::SetRole(const http::Actor& actor, std::string_view budgetID,
                                       std::string_view memberID, std::int64_t version,
                                       http::Role role) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto mine = lockRole(tx, budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != http::Role::kOwner) return Refuse(Kind::kForbidden, "not an owner");
    // FOR UPDATE OF m locks the member's row but not the user's. The count of owners comes along
    // as column 3.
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
    // With a count of 1, owner to editor is refused, while owner to owner passes and a change from
    // editor to viewer is not affected.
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

// Removes a member, or lets a member leave: someone who is not an owner may only name themselves.
// No version is asked for, so a role changed since the page was opened does not by itself stop the
// removal.
http::StoreResult<void> Store::RemoveMember(const http::Actor& actor, std::string_view budgetID,
                                            std::string_view memberID) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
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
    // This holds for leaving as well: a sole owner has to make another member an owner first, or
    // delete the budget.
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

// Gives one page of the log, newest first. An empty after starts at the top; otherwise it is the
// Next of the page before, and the lines ordered behind it follow. A key that is not in this
// budget makes the comparison NULL, so the page is empty.
http::StoreResult<http::ActivityPage> Store::Activity(std::string_view budgetID,
                                                      std::string_view after, int limit) {
  http::ActivityPage page;
  auto done = inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    // The key is the line's ID; its time and ID order the log (IDs break ties of one instant).
    const std::string count = std::to_string(limit + 1);
    auto rows = tx.Exec(
        "SELECT a.id, to_char(a.at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS \"UTC\"'), "
        "a.actor_name, a.kind, coalesce(a.before, ''), coalesce(a.after, '') "
        "FROM activity a WHERE a.budget_id = $1 AND ($2 = '' OR (a.at, a.id) < "
        "(SELECT k.at, k.id FROM activity k WHERE k.id = $2 AND k.budget_id = $1)) "
        "ORDER BY a.at DESC, a.id DESC LIMIT $3::int",
        {budgetID, after, count});
    if (!rows) return std::unexpected(rows.error());
    // Starts over, since an earlier attempt may have filled the page.
    page = {};
    for (const Values& r : *rows) {
      // The query asks for one row more than the page holds, to learn whether another page exists.
      // With limit 20, a 21st row is not kept; it only makes Next the ID of the 20th.
      if (static_cast<int>(page.Entries.size()) == limit) {
        page.Next = page.Entries.back().ID;
        break;
      }
      page.Entries.push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or(""),
                              r[3].value_or(""), r[4].value_or(""), r[5].value_or("")});
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return page;
}

// Deletes the budget for all its members. No line is logged, because the activity goes with the
// budget.
http::StoreResult<void> Store::DeleteBudget(const http::Actor& actor, std::string_view budgetID) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto mine = lockRole(tx, budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != http::Role::kOwner) return Refuse(Kind::kForbidden, "not an owner");
    return removeBudget(tx, budgetID);
  });
}

}  // namespace tallywise::sharingdb

namespace tallywise::sharingdb {
namespace {

// The columns of an invitation, for invitationOf.
constexpr const char* kInviteColumns =
    "i.id, i.budget_id, b.name, i.role, coalesce(u.name, ''), "
    "to_char(i.expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI \"UTC\"'), "
    "CASE WHEN i.revoked_at IS NOT NULL THEN 'revoked' WHEN i.used_at IS NOT NULL THEN 'used' "
    "WHEN i.expires_at <= now() THEN 'expired' ELSE 'open' END "
    "FROM invitations i JOIN budgets b ON b.id = i.budget_id "
    "LEFT JOIN users u ON u.id = i.created_by ";

// Turns a row of kInviteColumns into an Invitation. The indexes follow the column order there, so
// the two have to change together. State text other than open, used or expired, NULL included,
// counts as revoked.
http::Invitation invitationOf(const Values& r) {
  using State = http::Invitation::State;
  // The CASE tests revoked, then used, then expired, so a used invitation past its date reads
  // used, not expired.
  const std::string state = r[6].value_or("");
  return http::Invitation{
      r[0].value_or(""), r[1].value_or(""), r[2].value_or(""),
      http::ParseRole(r[3].value_or("")).value_or(http::Role::kViewer), r[4].value_or(""),
      r[5].value_or(""),
      state == "open"   ? State::kOpen
      : state == "used" ? State::kUsed
      : state == "expired" ? State::kExpired
                           : State::kRevoked};
}

}  // namespace

// Makes an invitation, or finds it again: a second call with the same hash and budget answers the
// ID of the first and neither inserts nor logs. The role passed in that second call is not
// applied.
http::StoreResult<std::string> Store::CreateInvite(const http::Actor& actor,
                                                   std::string_view budgetID, http::Role role,
                                                   std::string_view hash) {
  std::string id;
  auto done = inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto mine = lockRole(tx, budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != http::Role::kOwner) return Refuse(Kind::kForbidden, "not an owner");
    auto known = tx.Exec("SELECT id FROM invitations WHERE token_hash = decode($1, 'hex') "
                         "AND budget_id = $2", {hash, budgetID});
    if (!known) return std::unexpected(known.error());
    if (!known->empty()) {
      id = known->front()[0].value_or("");
      return {};
    }
    id = ids_.New();
    const std::string days = std::to_string(http::kInviteDays);
    auto made = tx.Exec(
        "INSERT INTO invitations (id, budget_id, token_hash, role, created_by, expires_at) "
        "VALUES ($1, $2, decode($3, 'hex'), $4, $5, now() + make_interval(days => $6::int))",
        {id, budgetID, hash, http::RoleName(role), actor.ID, days});
    if (!made) return std::unexpected(made.error());
    return log(tx, ids_, budgetID, actor, "invitation made", std::nullopt,
               http::RoleName(role));
  });
  if (!done) return std::unexpected(done.error());
  return id;
}

// Finds an invitation in whatever state it is, so the caller has to look at its state: used,
// expired and revoked ones are answered too.
http::StoreResult<http::Invitation> Store::InviteByHash(std::string_view hash) {
  http::Invitation found;
  auto done = inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto rows = tx.Exec(std::string("SELECT ") + kInviteColumns +
                            "WHERE i.token_hash = decode($1, 'hex')",
                        {hash});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kNotFound, "no such invitation");
    found = invitationOf(rows->front());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

// The conditions match the 'open' case of kInviteColumns: an invitation that expires exactly now
// is expired there and left out here.
http::StoreResult<std::vector<http::Invitation>> Store::OpenInvites(std::string_view budgetID) {
  auto rows = readOnce(db_,
                       std::string("SELECT ") + kInviteColumns +
                           "WHERE i.budget_id = $1 AND i.revoked_at IS NULL AND "
                           "i.used_at IS NULL AND i.expires_at > now() "
                           "ORDER BY i.created_at DESC, i.id DESC",
                       {budgetID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<http::Invitation> open;
  for (const Values& r : *rows) open.push_back(invitationOf(r));
  return open;
}

http::StoreResult<void> Store::RevokeInvite(const http::Actor& actor, std::string_view budgetID,
                                            std::string_view inviteID) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto mine = lockRole(tx, budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != http::Role::kOwner) return Refuse(Kind::kForbidden, "not an owner");
    // The conditions stand in the UPDATE itself, so finding and revoking are one step, and
    // RETURNING gives the role for the log. No row means unknown, of another budget, used or
    // already revoked; an expired invitation can still be revoked.
    auto rows = tx.Exec("UPDATE invitations SET revoked_at = now() WHERE id = $1 AND "
                        "budget_id = $2 AND revoked_at IS NULL AND used_at IS NULL "
                        "RETURNING role",
                        {inviteID, budgetID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kNotFound, "no open invitation of this budget");
    return log(tx, ids_, budgetID, actor, "invitation revoked", rows->front()[0].value_or(""),
               std::nullopt);
  });
}

// Joins the actor to the invitation's budget and answers true only when this call added the
// membership. The order of checks matters: an existing member gets false even if the link is used
// up, and only a newcomer is refused for that.
http::StoreResult<bool> Store::AcceptInvite(const http::Actor& actor, std::string_view hash) {
  bool joined = false;
  auto done = inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    // The row lock makes two people with one link take turns: the second waits and then finds
    // used_at set, so column 3 is false and kStale follows.
    auto rows = tx.Exec("SELECT id, budget_id, role, (revoked_at IS NULL AND used_at IS NULL "
                        "AND expires_at > now()) FROM invitations "
                        "WHERE token_hash = decode($1, 'hex') FOR UPDATE",
                        {hash});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kNotFound, "no such invitation");
    const Values& r = rows->front();
    const std::string id = r[0].value_or(""), budget = r[1].value_or(""),
                      role = r[2].value_or("");
    auto member = tx.Exec("SELECT FROM user_budgets WHERE budget_id = $1 AND user_id = $2",
                          {budget, actor.ID});
    if (!member) return std::unexpected(member.error());
    // A run that set this to true and was then rolled back would otherwise leave it true for a
    // rerun that finds the actor already in.
    joined = false;
    if (!member->empty()) return {};  // already in: nothing changes, the link stays usable
    if (r[3].value_or("") != "t") {
      return Refuse(Kind::kStale, "This invitation was used, has expired or was revoked.");
    }
    if (auto used = tx.Exec("UPDATE invitations SET used_at = now(), used_by = $2 WHERE id = $1",
                            {id, actor.ID});
        !used) {
      return std::unexpected(used.error());
    }
    if (auto in = tx.Exec("INSERT INTO user_budgets (user_id, budget_id, role) "
                          "VALUES ($1, $2, $3)",
                          {actor.ID, budget, role});
        !in) {
      return std::unexpected(in.error());
    }
    joined = true;
    return log(tx, ids_, budget, actor, "member joined", std::nullopt,
               fmt::format("{}: {}", actor.Name, role));
  });
  if (!done) return std::unexpected(done.error());
  return joined;
}

}  // namespace tallywise::sharingdb

namespace tallywise::sharingdb {
namespace {

// The budgets whose only owner is the user.
constexpr const char* kSoleOwned =
    "SELECT b.id, b.name FROM budgets b JOIN user_budgets m ON m.budget_id = b.id "
    "WHERE m.user_id = $1 AND m.role = 'owner' AND NOT EXISTS (SELECT FROM user_budgets o "
    "WHERE o.budget_id = b.id AND o.role = 'owner' AND o.user_id <> $1) ORDER BY b.name, b.id";

}  // namespace

// Reads the user and the names of the budgets that deleting the account would remove.
// DeleteAccount runs kSoleOwned again, so its list can differ if owners changed in between.
http::StoreResult<http::AccountView> Store::Account(std::string_view userID) {
  http::AccountView view;
  auto done = inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto user = tx.Exec("SELECT id, coalesce(name, ''), coalesce(email, '') FROM users "
                        "WHERE id = $1", {userID});
    if (!user) return std::unexpected(user.error());
    if (user->empty()) return Refuse(Kind::kNotFound, "no such user");
    // Assigning the whole view also empties SoleOwned, so a rerun does not list the names twice.
    view = {user->front()[0].value_or(""), user->front()[1].value_or(""),
            user->front()[2].value_or(""), {}};
    auto owned = tx.Exec(kSoleOwned, {userID});
    if (!owned) return std::unexpected(owned.error());
    for (const Values& r : *owned) view.SoleOwned.push_back(r[1].value_or(""));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return view;
}

// The old name in the WHERE clause does the work of a version: if it differs from the stored one,
// no row is updated and kStale is answered. A stored NULL counts as an empty name, and an unknown
// user ends in kStale too.
http::StoreResult<void> Store::SetName(std::string_view userID, std::string_view oldName,
                                       std::string_view name) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto rows = tx.Exec("UPDATE users SET name = $3 WHERE id = $1 AND "
                        "coalesce(name, '') = $2 RETURNING id",
                        {userID, oldName, name});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kStale, "Your name was changed meanwhile.");
    return {};
  });
}

// As in SetName, the old value must still be the stored one, so of two changes started from the
// same hash the second is refused. A NULL password equals nothing and is not replaced.
http::StoreResult<void> Store::SetPassword(std::string_view userID, std::string_view oldHash,
                                           std::string_view hash) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto rows = tx.Exec("UPDATE users SET password = $3 WHERE id = $1 AND password = $2 "
                        "RETURNING id",
                        {userID, oldHash, hash});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Refuse(Kind::kStale, "Your password was changed meanwhile.");
    return {};
  });
}

// Moves the user's floor to now; a repeat overwrites the user's row. The time is cut to the whole
// second, so the epoch that SessionFloor reads has no fraction to round.
http::StoreResult<void> Store::SignOutEverywhere(std::string_view userID) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    auto rows = tx.Exec("INSERT INTO session_floors (user_id, not_before) "
                        "VALUES ($1, date_trunc('second', now())) ON CONFLICT (user_id) "
                        "DO UPDATE SET not_before = excluded.not_before",
                        {userID});
    if (!rows) return std::unexpected(rows.error());
    return {};
  });
}

// Answers seconds since 1970, or 0 for a user without a floor.
http::StoreResult<std::int64_t> Store::SessionFloor(std::string_view userID) {
  auto rows = readOnce(db_,
                       "SELECT extract(epoch FROM not_before)::bigint FROM session_floors "
                       "WHERE user_id = $1",
                       {userID});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : number(rows->front()[0]);
}

// Deletes the user, their memberships and the budgets they alone own, even those with other
// members. A failure part way rolls all of it back and leaves the account whole.
http::StoreResult<void> Store::DeleteAccount(std::string_view userID) {
  return inTransaction(db_, [&](Tx& tx) -> http::StoreResult<void> {
    // Has to come first: the query reads the memberships that are deleted below.
    auto owned = tx.Exec(kSoleOwned, {userID});
    if (!owned) return std::unexpected(owned.error());
    for (const Values& r : *owned) {
      if (auto removed = removeBudget(tx, r[0].value_or("")); !removed) return removed;
    }
    // What is left are budgets with another owner or ones where the user is no owner; those lose
    // only this member.
    if (auto d = tx.Exec("DELETE FROM user_budgets WHERE user_id = $1", {userID}); !d) {
      return std::unexpected(d.error());
    }
    if (auto d = tx.Exec("DELETE FROM users WHERE id = $1", {userID}); !d) {
      return std::unexpected(d.error());
    }
    return {};
  });
}

}  // namespace tallywise::sharingdb
