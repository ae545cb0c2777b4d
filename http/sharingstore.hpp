// sharingstore.hpp: what the budget's page needs of storage: a budget as one member sees it,
// and the owner's and members' writes on it.
//
// The interface stands between the web layer and the database store (storage/, on the bound
// statement layer); tests/support/fake_sharing.hpp holds it in memory for the web layer's unit
// tests. Every write runs in one transaction with its activity-log row, checks the actor's role
// inside it, and is refused as a stale write when the version it names is not the row's.
//
// Example:
//   auto budget = store.BudgetForMember(budgetID, token.GetID());
//   if (!budget) return answerRefusal(budget.error());
//   if (budget->MyRole != Role::kOwner) ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallywise.hpp"

namespace tallywise::http {

enum class Role { kOwner, kEditor, kViewer };

// "owner", "editor", "viewer": the stored and posted names.
[[nodiscard]] std::string_view RoleName(Role role);
// The role of a stored or posted name; nullopt for anything else.
[[nodiscard]] std::optional<Role> ParseRole(std::string_view name);

struct Member {
  std::string UserID;
  std::string Name;
  std::string Email;
  Role MemberRole = Role::kViewer;
  std::int64_t Version = 0;  // of the membership row
};

// One budget as member `MyID` sees it, members ordered by role (owners first), then name.
struct SharedBudget {
  std::string ID;
  std::string Name;
  std::int64_t Version = 0;  // of the budget row
  std::string MyID;
  Role MyRole = Role::kViewer;
  std::vector<Member> Members;
};

// Who does a write: their ID and the name the activity log keeps.
struct Actor {
  std::string ID;
  std::string Name;
};

// One line of a budget's activity log.
struct ActivityEntry {
  std::string ID;
  std::string At;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::string ActorName;
  std::string Kind;
  std::string Before;
  std::string After;
};

// One page of the log, newest first; `Next` is the key of the page after it (empty: none).
struct ActivityPage {
  std::vector<ActivityEntry> Entries;
  std::string Next;
};

// Why a store operation did not happen; the handler picks the status from `kind` alone.
struct StoreError {
  enum class Kind {
    kNotFound,      // no such budget, the caller is no member, or a named member is not one
    kForbidden,     // the caller's role does not allow it
    kStale,         // the row changed since the version the form was shown
    kLastOwner,     // the budget would be left without an owner
    kNotMigrated,   // the database lacks the tables (deploy/migrate.sh not run)
    kFailed,        // storage failed
  };
  Kind kind = Kind::kFailed;
  Error error;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

[[nodiscard]] inline std::unexpected<StoreError> Refuse(StoreError::Kind kind,
                                                        std::string message) {
  return std::unexpected<StoreError>(StoreError{kind, Error{std::move(message)}});
}

class SharingStore : public Interface {
 public:
  // The budget `budgetID` with its members, read now, if `userID` is one of them; kNotFound
  // alike for an unknown budget and for one the user is not in.
  [[nodiscard]] virtual StoreResult<SharedBudget> BudgetForMember(std::string_view budgetID,
                                                                  std::string_view userID) = 0;

  // Renames the budget (owner only) when its version is still `version`; logs "renamed" with
  // the old and the new name.
  [[nodiscard]] virtual StoreResult<void> Rename(const Actor& actor, std::string_view budgetID,
                                                 std::int64_t version, std::string_view name) = 0;

  // Gives member `memberID` role `role` (owner only) when the membership's version is still
  // `version`; kLastOwner when it would demote the last owner. Logs "role changed".
  [[nodiscard]] virtual StoreResult<void> SetRole(const Actor& actor, std::string_view budgetID,
                                                  std::string_view memberID, std::int64_t version,
                                                  Role role) = 0;

  // Ends member `memberID`'s membership: the owner removes anyone, any member removes
  // themself (leaving); kLastOwner for the last owner. Logs "member removed" or "member left".
  [[nodiscard]] virtual StoreResult<void> RemoveMember(const Actor& actor,
                                                       std::string_view budgetID,
                                                       std::string_view memberID) = 0;

  // Up to `limit` lines of the budget's log older than the key `after` (empty: from the
  // newest), newest first. The caller has checked membership.
  [[nodiscard]] virtual StoreResult<ActivityPage> Activity(std::string_view budgetID,
                                                           std::string_view after,
                                                           int limit) = 0;

  // Deletes the budget with everything of it (owner only), in one transaction.
  [[nodiscard]] virtual StoreResult<void> DeleteBudget(const Actor& actor,
                                                       std::string_view budgetID) = 0;
};

}  // namespace tallywise::http
