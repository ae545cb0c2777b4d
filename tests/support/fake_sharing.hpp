// fake_sharing.hpp: a SharingStore held in memory, for the web layer's unit tests.
//
// Budgets and memberships are public containers a test fills and reads directly; every write
// applies the store's rules (roles, versions, the last owner) and appends to `activity`, so that
// a test sees what a refused form left unchanged. Not thread-safe.
//
// Example:
//   FakeSharing store;
//   store.budgets["b1"] = {"Household", 1};
//   store.members["b1"] = {{"u1", "Ada", "ada@example.org", Role::kOwner, 1}};
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "http/sharingstore.hpp"

namespace tallywise::testing {

// Plays the part of the sharing store for one thread by working directly on two maps keyed by
// budget ID and one list of log entries. Each change first passes through roleOf, which settles
// whether the actor is a member at all, then checks the role, then where it applies the version or
// the last-owner rule. A refusal returns before anything is logged or altered. Reads check
// notMigrated themselves, and successful edits are logged before the data changes, because the log
// needs the old value.
class FakeSharing final : public http::SharingStore {
 public:
  using Role = http::Role;
  using Kind = http::StoreError::Kind;

  struct StoredBudget {
    std::string Name;
    // Rename succeeds only when given this exact number and then raises it by one. After a rename
    // made with version 1 it is 2, so a second form still carrying 1 is refused as kStale.
    std::int64_t Version = 1;
  };
  struct Logged {
    std::string BudgetID, ActorID, Kind, Before, After;
  };

  // A budget is reachable only with an entry here and a member list under the same ID in
  // `members`; with either missing, roleOf and BudgetForMember answer kNotFound.
  std::map<std::string, StoredBudget, std::less<>> budgets;
  std::map<std::string, std::vector<http::Member>, std::less<>> members;
  // Oldest first. An entry's position, written as decimal text, serves as its ID in Activity.
  std::vector<Logged> activity;
  // When true, every operation fails as on a database without the sharing tables.
  bool notMigrated = false;

  http::StoreResult<http::SharedBudget> BudgetForMember(std::string_view budgetID,
                                                        std::string_view userID) override {
    if (notMigrated) return http::Refuse(Kind::kNotMigrated, "relation \"activity\" does not exist");
    auto budget = budgets.find(budgetID);
    const http::Member* me = find(budgetID, userID);
    // An unknown budget and a user who is not a member get the same refusal, so the caller cannot
    // tell them apart.
    if (budget == budgets.end() || me == nullptr) return http::Refuse(Kind::kNotFound, "no rows");
    http::SharedBudget shared{std::string(budgetID), budget->second.Name, budget->second.Version,
                              std::string(userID), me->MemberRole, members[std::string(budgetID)]};
    // Orders by Role's enumerator order, then by name; members equal in both keep their stored
    // order. Only the returned copy is sorted.
    std::stable_sort(shared.Members.begin(), shared.Members.end(),
                     [](const http::Member& a, const http::Member& b) {
                       return a.MemberRole != b.MemberRole ? a.MemberRole < b.MemberRole
                                                           : a.Name < b.Name;
                     });
    return shared;
  }

  http::StoreResult<void> Rename(const http::Actor& actor, std::string_view budgetID,
                                 std::int64_t version, std::string_view name) override {
    auto role = roleOf(budgetID, actor.ID);
    if (!role) return std::unexpected(role.error());
    if (*role != Role::kOwner) return http::Refuse(Kind::kForbidden, "not an owner");
    // The lookup cannot miss, since roleOf succeeds only when the budget exists.
    StoredBudget& budget = budgets.find(budgetID)->second;
    if (budget.Version != version) return http::Refuse(Kind::kStale, stale);
    log(budgetID, actor, "renamed", budget.Name, name);
    budget.Name = std::string(name);
    ++budget.Version;
    return {};
  }

  http::StoreResult<void> SetRole(const http::Actor& actor, std::string_view budgetID,
                                  std::string_view memberID, std::int64_t version,
                                  Role role) override {
    auto mine = roleOf(budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != Role::kOwner) return http::Refuse(Kind::kForbidden, "not an owner");
    http::Member* member = find(budgetID, memberID);
    if (member == nullptr) return http::Refuse(Kind::kNotFound, "no such member");
    // This is the member's own version, not the budget's, so renaming the budget does not make a
    // role form stale.
    if (member->Version != version) return http::Refuse(Kind::kStale, stale);
    // Only a demotion can trip this rule. Setting an owner to owner again passes, and is logged
    // and raises the version like any other change.
    if (member->MemberRole == Role::kOwner && role != Role::kOwner && owners(budgetID) == 1) {
      return http::Refuse(Kind::kLastOwner, lastOwner);
    }
    log(budgetID, actor, "role changed",
        fmt::format("{}: {}", member->Name, http::RoleName(member->MemberRole)),
        fmt::format("{}: {}", member->Name, http::RoleName(role)));
    member->MemberRole = role;
    ++member->Version;
    return {};
  }

  http::StoreResult<void> RemoveMember(const http::Actor& actor, std::string_view budgetID,
                                       std::string_view memberID) override {
    auto mine = roleOf(budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    // A member of any role may remove themselves; removing someone else takes an owner.
    if (*mine != Role::kOwner && memberID != actor.ID) {
      return http::Refuse(Kind::kForbidden, "not an owner");
    }
    http::Member* member = find(budgetID, memberID);
    if (member == nullptr) return http::Refuse(Kind::kNotFound, "no such member");
    if (member->MemberRole == Role::kOwner && owners(budgetID) == 1) {
      return http::Refuse(Kind::kLastOwner, lastOwner);
    }
    // Must come before the erase below, which invalidates `member`.
    log(budgetID, actor, memberID == actor.ID ? "member left" : "member removed", member->Name,
        "");
    auto& list = members[std::string(budgetID)];
    std::erase_if(list, [&](const http::Member& m) { return m.UserID == memberID; });
    return {};
  }

  // Pages run newest first, and `after` is the ID of the last entry already seen. With entries 0
  // to 4 all in one budget and a limit of 2, the first page holds 4 and 3 with Next "3", the
  // second 2 and 1 with Next "1", and the third just 0 with Next not set. An `after` that matches
  // no entry of this budget gives an empty page.
  http::StoreResult<http::ActivityPage> Activity(std::string_view budgetID, std::string_view after,
                                                 int limit) override {
    if (notMigrated) return http::Refuse(Kind::kNotMigrated, "relation does not exist");
    http::ActivityPage page;
    bool started = after.empty();
    // The test compares before decrementing, so the unsigned index runs from size - 1 down to 0
    // and an empty list is never indexed.
    for (std::size_t i = activity.size(); i-- > 0;) {
      const Logged& l = activity[i];
      if (l.BudgetID != budgetID) continue;
      const std::string id = std::to_string(i);
      if (!started) {
        started = id == after;
        continue;
      }
      // Checked only once a further matching entry turns up, so a page that ends exactly at the
      // oldest entry sets no Next.
      if (static_cast<int>(page.Entries.size()) == limit) {
        page.Next = page.Entries.back().ID;
        break;
      }
      page.Entries.push_back({id, "2026-01-01 00:00:00 UTC", l.ActorID, l.Kind, l.Before, l.After});
    }
    return page;
  }

  http::StoreResult<void> DeleteBudget(const http::Actor& actor,
                                       std::string_view budgetID) override {
    auto mine = roleOf(budgetID, actor.ID);
    if (!mine) return std::unexpected(mine.error());
    if (*mine != Role::kOwner) return http::Refuse(Kind::kForbidden, "not an owner");
    // Both erases need a valid iterator, which roleOf's success guarantees. The budget's log
    // entries go too, and the deletion itself is not logged.
    budgets.erase(budgets.find(budgetID));
    members.erase(members.find(budgetID));
    std::erase_if(activity, [&](const Logged& l) { return l.BudgetID == budgetID; });
    return {};
  }

  static constexpr const char* stale = "Someone changed this since you opened the page.";
  static constexpr const char* lastOwner = "A budget keeps at least one owner.";

 private:
  // The pointer leads into the stored list, so SetRole can edit through it; it holds only until
  // that list is changed.
  http::Member* find(std::string_view budgetID, std::string_view userID) {
    auto list = members.find(budgetID);
    if (list == members.end()) return nullptr;
    for (http::Member& m : list->second) {
      if (m.UserID == userID) return &m;
    }
    return nullptr;
  }
  // Success also tells the caller that the budget has an entry in both maps, which later lookups
  // rely on.
  http::StoreResult<Role> roleOf(std::string_view budgetID, std::string_view userID) {
    if (notMigrated) return http::Refuse(Kind::kNotMigrated, "relation does not exist");
    const http::Member* me = find(budgetID, userID);
    if (me == nullptr || !budgets.contains(budgetID)) return http::Refuse(Kind::kNotFound, "no rows");
    return me->MemberRole;
  }
  int owners(std::string_view budgetID) {
    // Indexing would insert an empty list for an unknown budget; callers run roleOf first, so the
    // key is present.
    return static_cast<int>(std::ranges::count_if(members[std::string(budgetID)],
                            [](const http::Member& m) { return m.MemberRole == Role::kOwner; }));
  }
  void log(std::string_view budgetID, const http::Actor& actor, std::string kind,
           std::string_view before, std::string_view after) {
    activity.push_back({std::string(budgetID), actor.ID, std::move(kind), std::string(before),
                        std::string(after)});
  }
};

}  // namespace tallywise::testing
