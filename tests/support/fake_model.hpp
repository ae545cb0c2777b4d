// fake_model.hpp: a ModelService held in memory, for the unit tests, benchmarks and fuzz targets
// that need storage without a database.
//
// The stored users and budgets are plain public containers that a test fills and reads
// directly. Any operation can be made to fail with a given message, and every call of each
// operation is counted, so that a test can make one step of a handler fail and see which steps
// ran. Not thread-safe: for code that calls it from one thread (the engine serving in memory
// does).
//
// Example:
//   FakeModel model;
//   model.budgets["U1"] = {Budget{"B1", "Rent", {}}};
//   model.FailWith(FakeModel::Op::kBudgetsForUser, "pg: connection refused");
//   ...
//   EXPECT_EQ(model.Calls(FakeModel::Op::kBudgetsForUser), 1);
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallywise.hpp"

namespace tallywise::testing {

class FakeModel final : public ModelService {
 public:
  // The operations of ModelService, to name one in FailWith and Calls.
  enum class Op {
    kBudget,
    kBudgetOfUser,
    kBudgetsForUser,
    kCreateUser,
    kNewBudget,
    kUser,
    kUserByUsername,
    kPing,
  };

  // The registered users, in the order stored. CreateUser appends, with ID "user-N".
  std::vector<tallywise::User> users;
  // The budgets linked to each user ID, in the order stored. NewBudget appends, with ID
  // "budget-N". A user without an entry has no budgets.
  std::map<std::string, std::vector<tallywise::Budget>, std::less<>> budgets;

  // FailWith makes every later call of `op` fail with `message`, before it looks at or changes
  // anything; the call is still counted.
  void FailWith(Op op, std::string message) { failures_[index(op)] = std::move(message); }

  // Calls counts the calls of `op` so far, failed ones included.
  [[nodiscard]] int Calls(Op op) const { return calls_[index(op)]; }

  Result<tallywise::Budget> Budget(std::string_view id) override {
    if (const auto& failed = enter(Op::kBudget)) return Fail(*failed);
    for (const auto& [user, list] : budgets) {
      if (auto found = find(list, id)) return *found;
    }
    return noRows();
  }

  Result<tallywise::Budget> BudgetOfUser(std::string_view id, std::string_view userID) override {
    if (const auto& failed = enter(Op::kBudgetOfUser)) return Fail(*failed);
    const std::vector<tallywise::Budget>* list = budgetsOf(userID);
    if (list == nullptr) return noRows();
    if (auto found = find(*list, id)) return *found;
    return noRows();
  }

  // As storage does, an unknown user is an error and a known one without budgets an empty list.
  Result<std::vector<tallywise::Budget>> BudgetsForUser(std::string_view id) override {
    if (const auto& failed = enter(Op::kBudgetsForUser)) return Fail(*failed);
    if (const std::vector<tallywise::Budget>* list = budgetsOf(id)) return *list;
    if (findUser(id) == nullptr) return noRows();
    return std::vector<tallywise::Budget>();
  }

  Status CreateUser(tallywise::User& user) override {
    if (const auto& failed = enter(Op::kCreateUser)) return Fail(*failed);
    user.ID = "user-" + std::to_string(users.size() + 1);
    users.push_back(user);
    return {};
  }

  Result<tallywise::Budget> NewBudget(std::string_view name, std::string_view userID) override {
    if (const auto& failed = enter(Op::kNewBudget)) return Fail(*failed);
    if (auto held = budgets.find(userID);
        held != budgets.end() && held->second.size() >= kMaxBudgetsPerUser) {
      return Fail("user " + std::string(userID) + " has " + std::to_string(held->second.size()) +
                      " budgets; " + std::to_string(kMaxBudgetsPerUser) + " is the most allowed",
                  ErrorKind::kLimit);
    }
    std::size_t count = 1;
    for (const auto& [user, list] : budgets) count += list.size();
    tallywise::Budget budget{"budget-" + std::to_string(count), std::string(name), {}};
    budgets[std::string(userID)].push_back(budget);
    return budget;
  }

  Result<tallywise::User> User(std::string_view id) override {
    if (const auto& failed = enter(Op::kUser)) return Fail(*failed);
    if (const tallywise::User* user = findUser(id)) return *user;
    return noRows();
  }

  Result<tallywise::User> UserByUsername(std::string_view username) override {
    if (const auto& failed = enter(Op::kUserByUsername)) return Fail(*failed);
    for (const tallywise::User& user : users) {
      if (user.Email == username) return user;
    }
    return noRows();
  }

  Status Ping() override {
    if (const auto& failed = enter(Op::kPing)) return Fail(*failed);
    return {};
  }

 private:
  static constexpr std::size_t kOps = static_cast<std::size_t>(Op::kPing) + 1;

  static std::size_t index(Op op) { return static_cast<std::size_t>(op); }

  // Counts the call; the message to fail with, if `op` is made to fail.
  const std::optional<std::string>& enter(Op op) {
    ++calls_[index(op)];
    return failures_[index(op)];
  }

  // The error storage gives for a missing row.
  static std::unexpected<Error> noRows() {
    return Fail("pg: no rows in result set", ErrorKind::kNoRows);
  }

  static const tallywise::Budget* find(const std::vector<tallywise::Budget>& list,
                                       std::string_view id) {
    for (const tallywise::Budget& budget : list) {
      if (budget.ID == id) return &budget;
    }
    return nullptr;
  }

  // A scan for equal keys rather than the map's ordered search: the maps of tests hold a few
  // users, and the rendering benchmark measures the listing with this lookup inside it.
  const std::vector<tallywise::Budget>* budgetsOf(std::string_view userID) const {
    for (const auto& [user, list] : budgets) {
      if (user == userID) return &list;
    }
    return nullptr;
  }

  const tallywise::User* findUser(std::string_view id) const {
    for (const tallywise::User& user : users) {
      if (user.ID == id) return &user;
    }
    return nullptr;
  }

  std::array<int, kOps> calls_{};
  std::array<std::optional<std::string>, kOps> failures_{};
};

}  // namespace tallywise::testing
