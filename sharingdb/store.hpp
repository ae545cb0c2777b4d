// store.hpp: the budget-sharing store on PostgreSQL (http::SharingStore).
//
// Each operation runs in one transaction on one pooled connection, from BEGIN to COMMIT,
// retried whole when the server reports a serialization failure or a deadlock (40001, 40P01;
// pgwire/transaction.hpp). It lives beside storage/ rather than in it because it implements
// the web layer's interfaces (http/sharingstore.hpp, http/invitestore.hpp). Every write checks the actor's role inside its transaction, with
// the rows it changes locked, and writes its activity-log row in the same transaction. A
// database without the sharing tables or columns (migrate.sh not run) is reported as
// kNotMigrated.
//
// Every statement is bound: its text carries $1, $2, ... and the values travel apart from it
// (pgwire's extended protocol), each text prepared once per connection.
//
// Example:
//   sharingdb::Store store(db, ids);
//   auto budget = store.BudgetForMember("01H...", userID);
#pragma once

#include <string>
#include <string_view>

#include "http/accountstore.hpp"
#include "http/invitestore.hpp"
#include "http/sharingstore.hpp"
#include "pgwire/db.hpp"
#include "tallywise.hpp"

namespace tallywise::sharingdb {

class Store final : public http::SharingStore,
                    public http::InviteStore,
                    public http::AccountStore {
 public:
  // Neither is owned; both must outlive the store. Thread-safe.
  Store(pgwire::DB& db, IDGenerator& ids) : db_(db), ids_(ids) {}

  http::StoreResult<http::SharedBudget> BudgetForMember(std::string_view budgetID,
                                                        std::string_view userID) override;
  http::StoreResult<void> Rename(const http::Actor& actor, std::string_view budgetID,
                                 std::int64_t version, std::string_view name) override;
  http::StoreResult<void> SetRole(const http::Actor& actor, std::string_view budgetID,
                                  std::string_view memberID, std::int64_t version,
                                  http::Role role) override;
  http::StoreResult<void> RemoveMember(const http::Actor& actor, std::string_view budgetID,
                                       std::string_view memberID) override;
  http::StoreResult<http::ActivityPage> Activity(std::string_view budgetID,
                                                 std::string_view after, int limit) override;
  http::StoreResult<void> DeleteBudget(const http::Actor& actor,
                                       std::string_view budgetID) override;

  http::StoreResult<std::string> CreateInvite(const http::Actor& actor,
                                              std::string_view budgetID, http::Role role,
                                              std::string_view hash) override;
  http::StoreResult<http::Invitation> InviteByHash(std::string_view hash) override;
  http::StoreResult<std::vector<http::Invitation>> OpenInvites(
      std::string_view budgetID) override;
  http::StoreResult<void> RevokeInvite(const http::Actor& actor, std::string_view budgetID,
                                       std::string_view inviteID) override;
  http::StoreResult<bool> AcceptInvite(const http::Actor& actor, std::string_view hash) override;

  http::StoreResult<http::AccountView> Account(std::string_view userID) override;
  http::StoreResult<void> SetName(std::string_view userID, std::string_view oldName,
                                  std::string_view name) override;
  http::StoreResult<void> SetPassword(std::string_view userID, std::string_view oldHash,
                                      std::string_view hash) override;
  http::StoreResult<void> SignOutEverywhere(std::string_view userID) override;
  http::StoreResult<std::int64_t> SessionFloor(std::string_view userID) override;
  http::StoreResult<void> DeleteAccount(std::string_view userID) override;

 private:
  pgwire::DB& db_;
  IDGenerator& ids_;
};

}  // namespace tallywise::sharingdb
