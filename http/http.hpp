// http.hpp: the web layer of Tallywise: the one Handler, its route table and its handlers.
//
// Start-up makes one Handler holding the three services and calls Serve, which parses the page
// templates (templates.hpp), mounts them, the static tree and the routes on an engine (routes.hpp)
// and serves on port 1323 until listening fails. Handlers see storage, passwords and tokens only
// through the interfaces of tallywise.hpp.
//
// Example:
//   http::Handler handler{repository, tokenVerifier, passwordVerifier};
//   if (!handler.Serve(env)) return 1;   // returns only when the server stops
#pragma once

#include <cstddef>
#include <memory>

#include "base/env.hpp"
#include "server/engine/context.hpp"
#include "tallywise.hpp"

namespace tallywise::http {

// The session cookie's name.
inline constexpr const char* kSessionCookie = "authentication";

// The longest text stored from a form field (e-mail address, name, password, budget name), in
// bytes: far above any real use, and small enough that a listing of many budgets stays small.
// Registration and budget creation answer 413 past it and store nothing; a login with a longer
// field fails like one with an unknown address (no stored account can match it).
inline constexpr std::size_t kMaxFieldBytes = 4096;

// The longest name that registration and budget creation store, in Unicode code points (not
// bytes, so a name in any script gets the same room): a user's full name or a budget's name
// needs far fewer, and a dashboard of the most budgets one user can hold stays small.
inline constexpr std::size_t kMaxNameCharacters = 200;

// The longest e-mail address registration stores, in bytes: the most a mail path can carry
// (RFC 5321, 4.5.3.1.3: 256 octets with its angle brackets). Login still takes addresses up to
// kMaxFieldBytes, so accounts stored before this bound keep working.
inline constexpr std::size_t kMaxEmailBytes = 254;

struct SharingHandler;
struct InviteHandler;
struct AccountHandler;

struct Handler {
  ModelService& Service;
  tallywise::TokenVerifier& TokenVerifier;
  CredentialVerifier& CredentialsVerifier;
  // The budget's page and its forms (sharing.hpp); when null, /budgets/:budgetid answers as
  // /budget/:budgetid does and the sharing routes are not mounted.
  SharingHandler* Sharing = nullptr;
  // Invitation links (sharing.hpp); mounted only together with Sharing.
  InviteHandler* Invites = nullptr;
  // The account page (sharing.hpp); mounted only together with Sharing.
  AccountHandler* Account = nullptr;
  // TALLYWISE_REGISTRATION=invitations: the registration endpoint refuses everyone (401, as
  // for an address taken) and only invitation links register new users.
  bool RegistrationClosed = false;

  // Serve builds the server on `env` (its clocks and log sink), mounts the application on it
  // (Mount) and serves on ":1323". Panics when a template does not parse or the static tree
  // cannot be opened. Returns success after a stop (SIGTERM, SIGINT), and the error, already
  // written to standard error, when listening or accepting fails.
  [[nodiscard]] Status Serve(const base::Env& env);

  // The session check: the request's verified token, or an error when the cookie is missing or
  // its token fails verification (then the answer also deletes the cookie).
  [[nodiscard]] Result<std::unique_ptr<Token>> verifyLogin(server::Context& c);

  // The handlers of the route table.
  void index(server::Context& c);
  void login(server::Context& c);
  // "register" is a reserved word in C++, hence the trailing underscore.
  void register_(server::Context& c);
  void loginPost(server::Context& c);
  void registerPost(server::Context& c);
  void dashboard(server::Context& c);
  void budget(server::Context& c);
  void newBudget(server::Context& c);
  // GET /healthz, for load balancers and monitoring: 200 "ok" when a statement reaches the
  // database (ModelService::Ping), else 503 with the error attached for the access log. Plain
  // text, not cached, no session needed.
  void healthz(server::Context& c);

 private:
  // The first step of the budget pages: the token, or nullptr after answering 307 to /login.
  std::unique_ptr<Token> requireLogin(server::Context& c);
  // The first step of the form posts: true after answering 403 to a post that the browser
  // marks as made by another site's page.
  bool refusedCrossSite(server::Context& c);
};

// Deletes the session cookie; needs none of the Handler's services.
void logout(server::Context& c);

}  // namespace tallywise::http
