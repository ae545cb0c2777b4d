// account.cpp: the account page: name, password, sign out everywhere, delete the account.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "htmltemplate/value.hpp"
#include "http/http.hpp"
#include "http/sharing.hpp"
#include "http/sharingpages.hpp"
#include "http/sharingsteps.hpp"

namespace tallywise::http {
namespace {

using namespace steps;

// The page as stored now; nullopt once a failure is answered.
std::optional<AccountPage> pageFor(server::Context& c, AccountHandler& h, const Session& s) {
  auto account = h.Accounts.Account(s.token->GetID());
  if (!account) {
    AnswerFailure(c, std::move(account.error()));
    return std::nullopt;
  }
  AccountPage page;
  page.Nav.Title = "Your account";
  page.Nav.UserName = account->Name;
  page.Name = account->Name;
  page.Email = account->Email;
  page.NameValue = account->Name;
  page.FormToken = h.Forms.For(s.cookie);
  for (const std::string& budget : account->SoleOwned) page.SoleOwned.push_back({budget});
  return page;
}

// The stored user when `password` is theirs; nullopt otherwise.
std::optional<tallywise::User> checked(AccountHandler& h, const Session& s,
                                       std::string_view password) {
  auto user = h.Service.User(s.token->GetID());
  // user->Password is the stored hash, not a password; password() later hands the same value to
  // SetPassword as the old hash.
  if (!user || !h.CredentialsVerifier.Verify(password, user->Password)) return std::nullopt;
  return std::move(*user);
}

constexpr const char* kWrongPassword = "The current password is not right.";

}  // namespace

void AccountHandler::page(server::Context& c) {
  auto session = sessionOf(c, TokenVerifier, false, &Accounts);
  if (!session) return;
  auto page = pageFor(c, *this, *session);
  if (!page) return;
  // The whole query string has to match: "done=name" shows the message, while "done=name&x=1"
  // shows none.
  if (c.RawQuery() == "done=name") page->Done.push_back({"Your name was changed."});
  if (c.RawQuery() == "done=password") page->Done.push_back({"Your password was changed."});
  c.HTML(200, "account", htmltemplate::Value::Of(*page));
}

void AccountHandler::rename(server::Context& c) {
  auto session = PostSession(c, TokenVerifier, Forms, &Accounts);
  if (!session) return;
  const std::string name(c.PostForm("name").value_or(""));
  auto user = checked(*this, *session, c.PostForm("password").value_or(""));
  std::string problem;
  // size() counts bytes, so multi-byte characters use up the limit sooner. A bad name is reported
  // ahead of a wrong password, since one problem is shown at a time.
  if (name.empty() || name.size() > kMaxFieldBytes) {
    problem = fmt::format("Enter a name of at most {} bytes.", kMaxFieldBytes);
  } else if (!user) {
    problem = kWrongPassword;
  }
  // 422 stands for input refused here; it becomes 409 when the store finds that the name changed
  // in the meantime.
  int status = 422;
  if (problem.empty()) {
    // Passing the name that checked() read makes this a compare-and-set. If two tabs both read
    // "Ann" and the first stores "Bea", the second still passes "Ann", gets kStale and overwrites
    // nothing.
    auto done = Accounts.SetName(user->ID, user->Name, name);
    // A 303 makes the browser fetch the page with GET, so a reload does not post the form again;
    // page() turns the query into the message.
    if (done) return c.Redirect(303, "/account?done=name");
    if (done.error().kind != StoreError::Kind::kStale) {
      return AnswerFailure(c, std::move(done.error()));
    }
    problem = done.error().error.message;
    status = 409;
  }
  // Reads the account again, so after a 409 the page shows the name stored now, while the input
  // field keeps the one that was typed.
  auto page = pageFor(c, *this, *session);
  if (!page) return;
  page->NameValue = name.substr(0, kMaxFieldBytes);
  page->NameError.push_back({problem});
  c.HTML(status, "account", htmltemplate::Value::Of(*page));
}

void AccountHandler::password(server::Context& c) {
  auto session = PostSession(c, TokenVerifier, Forms, &Accounts);
  if (!session) return;
  const std::string_view fresh = c.PostForm("new_password").value_or("");
  auto user = checked(*this, *session, c.PostForm("password").value_or(""));
  std::string problem;
  // Order matters: the new password is judged only once the current one is right. With both wrong,
  // only the current one is reported.
  if (!user) problem = kWrongPassword;
  else if (fresh.size() < 8 || fresh.size() > kMaxFieldBytes) {
    problem = "Choose a new password of at least 8 characters.";
  }
  int status = 422;
  if (problem.empty()) {
    auto hash = CredentialsVerifier.Hash(fresh);
    if (!hash) return c.AbortWithError(500, std::move(hash.error()));
    // The old hash is the one the typed password was verified against, so a password changed since
    // then yields kStale instead of being overwritten.
    auto done = Accounts.SetPassword(user->ID, user->Password, *hash);
    if (done) return c.Redirect(303, "/account?done=password");
    if (done.error().kind != StoreError::Kind::kStale) {
      return AnswerFailure(c, std::move(done.error()));
    }
    problem = done.error().error.message;
    status = 409;
  }
  auto page = pageFor(c, *this, *session);
  if (!page) return;
  page->PasswordError.push_back({problem});
  c.HTML(status, "account", htmltemplate::Value::Of(*page));
}

void AccountHandler::signOut(server::Context& c) {
  auto session = PostSession(c, TokenVerifier, Forms, &Accounts);
  if (!session) return;
  auto done = Accounts.SignOutEverywhere(session->token->GetID());
  // On failure the cookie stays, because logout() is reached only after the store has accepted the
  // sign-out. remove() keeps the same order.
  if (!done) return AnswerFailure(c, std::move(done.error()));
  logout(c);  // this browser's cookie too, so that the login page does not skip ahead
  c.Redirect(303, "/login");
}

void AccountHandler::remove(server::Context& c) {
  auto session = PostSession(c, TokenVerifier, Forms, &Accounts);
  if (!session) return;
  auto user = checked(*this, *session, c.PostForm("password").value_or(""));
  if (!user) {
    auto page = pageFor(c, *this, *session);
    if (!page) return;
    page->DeleteError.push_back({kWrongPassword});
    return c.HTML(422, "account", htmltemplate::Value::Of(*page));
  }
  auto done = Accounts.DeleteAccount(user->ID);
  if (!done) return AnswerFailure(c, std::move(done.error()));
  logout(c);
  c.Redirect(303, "/");
}

}  // namespace tallywise::http
