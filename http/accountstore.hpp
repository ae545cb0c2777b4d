// accountstore.hpp: what the account page needs of storage, and the session floor that "sign
// out everywhere" sets. Implemented by sharingdb::Store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/sharingstore.hpp"

namespace tallywise::http {

struct AccountView {
  std::string ID;
  std::string Name;
  std::string Email;
  // The budgets that go with the account: those it is the only owner of.
  std::vector<std::string> SoleOwned;
};

class AccountStore : public Interface {
 public:
  [[nodiscard]] virtual StoreResult<AccountView> Account(std::string_view userID) = 0;
  // Renames the user when the stored name is still `oldName` (kStale otherwise).
  [[nodiscard]] virtual StoreResult<void> SetName(std::string_view userID,
                                                  std::string_view oldName,
                                                  std::string_view name) = 0;
  // Stores `hash` when the stored one is still `oldHash` (kStale otherwise).
  [[nodiscard]] virtual StoreResult<void> SetPassword(std::string_view userID,
                                                      std::string_view oldHash,
                                                      std::string_view hash) = 0;
  // Sessions made before now (whole seconds) stop counting on the sharing pages.
  [[nodiscard]] virtual StoreResult<void> SignOutEverywhere(std::string_view userID) = 0;
  // The time (Unix seconds) before which the user's sessions do not count; 0 for none.
  [[nodiscard]] virtual StoreResult<std::int64_t> SessionFloor(std::string_view userID) = 0;
  // Deletes the account, the budgets it alone owns with everything of them, and its
  // memberships, in one transaction.
  [[nodiscard]] virtual StoreResult<void> DeleteAccount(std::string_view userID) = 0;
};

}  // namespace tallywise::http
