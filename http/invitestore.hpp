// invitestore.hpp: what invitation links need of storage.
//
// A link carries a 64-hex-digit token; storage sees only its SHA-256 digest (`hash`, 64 hex
// digits). Implemented by sharingdb::Store. Writes run in one transaction with their activity
// row; the actor's role is checked inside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/sharingstore.hpp"

namespace tallywise::http {

// How long a link can be used.
inline constexpr int kInviteDays = 7;

struct Invitation {
  enum class State { kOpen, kUsed, kExpired, kRevoked };
  std::string ID;
  std::string BudgetID;
  std::string BudgetName;
  Role InviteRole = Role::kViewer;
  std::string InviterName;
  std::string ExpiresAt;  // "YYYY-MM-DD HH:MM UTC"
  State Status = State::kOpen;
};

class InviteStore : public Interface {
 public:
  // Stores an invitation to `budgetID` for `role` under `hash` (owner only), valid for
  // kInviteDays; logs "invitation made". The same hash stored before (a form sent twice)
  // stores nothing and answers that invitation's ID.
  [[nodiscard]] virtual StoreResult<std::string> CreateInvite(const Actor& actor,
                                                              std::string_view budgetID,
                                                              Role role,
                                                              std::string_view hash) = 0;
  // The invitation stored under `hash`; kNotFound when none.
  [[nodiscard]] virtual StoreResult<Invitation> InviteByHash(std::string_view hash) = 0;
  // The budget's invitations that can still be used, newest first.
  [[nodiscard]] virtual StoreResult<std::vector<Invitation>> OpenInvites(
      std::string_view budgetID) = 0;
  // Revokes an open invitation of the budget (owner only); logs "invitation revoked".
  [[nodiscard]] virtual StoreResult<void> RevokeInvite(const Actor& actor,
                                                       std::string_view budgetID,
                                                       std::string_view inviteID) = 0;
  // Joins the actor to the invitation's budget with its role and uses it up; logs "member
  // joined". Answers false, changing nothing, when the actor is already a member; kNotFound
  // for an unknown link, kStale for one used, expired or revoked.
  [[nodiscard]] virtual StoreResult<bool> AcceptInvite(const Actor& actor,
                                                       std::string_view hash) = 0;
};

}  // namespace tallywise::http
