// sharing.hpp: the budget's page and its forms: members with roles, rename, delete, leave.
//
// Routes (all under the session; without one a GET is sent to /login with 307 and a POST with
// 303):
//   GET  /budgets/:budgetid                             the page
//   POST /budgets/:budgetid/name                        rename (owner; name, version)
//   POST /budgets/:budgetid/members/:userid/role        change a role (owner; role, version)
//   POST /budgets/:budgetid/members/:userid/remove      remove a member (owner)
//   POST /budgets/:budgetid/leave                       leave (any member)
//   POST /budgets/:budgetid/delete                      delete (owner; confirm = the name)
// Every POST is refused with 403 when cross-site or without the session's form token. A
// non-member gets 404 exactly as for an unknown budget; the role is read from storage on
// every request. A refused form is the page again with the message at its field: 422 for bad
// input, 409 for a stale form or the last owner, 403 for a role that may not.
#pragma once

#include <string>
#include <string_view>

#include "http/accountstore.hpp"
#include "http/formtoken.hpp"
#include "http/invitestore.hpp"
#include "http/sharingstore.hpp"
#include "server/engine/context.hpp"
#include "tallywise.hpp"

namespace tallywise::http {

struct SharingHandler {
  SharingStore& Store;
  tallywise::TokenVerifier& TokenVerifier;
  const FormTokens& Forms;
  // Invitation links (null: the owner's page offers none).
  InviteStore* Invites = nullptr;
  // Session floors of "sign out everywhere" (null: none are checked).
  AccountStore* Accounts = nullptr;

  void budgetPage(server::Context& c);
  // GET /budgets/:budgetid/activity[?after=KEY]: the log, 50 lines a page, any member.
  void activity(server::Context& c);
  void rename(server::Context& c);
  void setRole(server::Context& c);
  void removeMember(server::Context& c);
  void leave(server::Context& c);
  void deleteBudget(server::Context& c);
};

// Invitation links. Routes:
//   POST /budgets/:budgetid/invites                      make a link (owner; role, form_key)
//   GET  /budgets/:budgetid/invite-link?key=K            the link made by the form with key K
//   POST /budgets/:budgetid/invites/:inviteid/revoke     revoke (owner)
//   GET  /invites/:token                                 the invitation, as its opener may use it
//   POST /invites/:token/accept                          join with its role (session, form token)
//   POST /invites/:token/login, /invites/:token/register  log in or register, then back to it
// Unknown links get 404, used, expired or revoked ones 410, both with a page that says so.
struct InviteHandler {
  InviteStore& Invites;
  SharingStore& Store;
  ModelService& Service;
  tallywise::TokenVerifier& TokenVerifier;
  CredentialVerifier& CredentialsVerifier;
  const FormTokens& Forms;
  AccountStore* Accounts = nullptr;

  void create(server::Context& c);
  void link(server::Context& c);
  void revoke(server::Context& c);
  void show(server::Context& c);
  void accept(server::Context& c);
  void login(server::Context& c);
  void register_(server::Context& c);
};

}  // namespace tallywise::http

namespace tallywise::http {

// The account page. Routes (session required, as above):
//   GET  /account
//   POST /account/name          name, password (the current one)
//   POST /account/password      password (current), new_password
//   POST /account/signout       every session made before now stops counting on these pages
//   POST /account/delete        password; the page names the budgets that go with it
struct AccountHandler {
  AccountStore& Accounts;
  ModelService& Service;
  tallywise::TokenVerifier& TokenVerifier;
  CredentialVerifier& CredentialsVerifier;
  const FormTokens& Forms;

  void page(server::Context& c);
  void rename(server::Context& c);
  void password(server::Context& c);
  void signOut(server::Context& c);
  void remove(server::Context& c);
};

}  // namespace tallywise::http
