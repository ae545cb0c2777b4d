// invites.cpp: invitation links: made by an owner, opened by anyone, accepted once.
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
using Kind = StoreError::Kind;

// Seconds, the unit of a cookie's max age: `expiration` counts hours, and AboveFloor takes the
// same expiration * 3600 off a token's expiry. Were it 24, this would be 86400.
constexpr int kCookieMaxAge = expiration * 3600;

// A token as links carry it: 64 lower-case hex digits. Anything else is no link of ours and
// is not looked up.
bool wellFormed(std::string_view token) {
  if (token.size() != 64) return false;
  for (char ch : token) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// The value of `name` in a query string of hex keys (no decoding needed).
std::string queryValue(std::string_view query, std::string_view name) {
  // Takes one pair after another off the front, and the first match wins. Looking for "key" in
  // "a=1&key=ff", the pair "a=1" does not match, its four characters with the '&' are dropped, and
  // "key=ff" gives "ff".
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The character after the name must be '=', so "keys=1" is not taken for "key". The size is
    // compared before the index is used, since a pair that is the bare name has no such character.
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // A parameter that is absent and one with an empty value look the same to the caller.
  return "";
}

void notFoundPage(server::Context& c) {
  InvitePage page;
  page.Nav.Title = "Invitation not found";
  page.Heading = "This invitation link is not known. Check that it was copied whole.";
  // The copy takes the fields as they stand, so title and heading are set first. Its own Closed is
  // still empty, which ends the nesting after one level.
  page.Closed.push_back(page);
  c.HTML(404, "invite", htmltemplate::Value::Of(page));
}

// Meant for a state other than kOpen, which gives an empty text. The switch has no default, so a
// compiler that checks enumerations can point out a state added without its sentence.
std::string closedReason(Invitation::State state) {
  switch (state) {
    case Invitation::State::kUsed: return "This invitation has already been used.";
    case Invitation::State::kExpired: return "This invitation has expired.";
    case Invitation::State::kRevoked: return "This invitation was withdrawn by the budget's owner.";
    case Invitation::State::kOpen: break;
  }
  return "";
}

}  // namespace

// The link's token is derived from the form's key, the owner's ID and the budget's ID. A form sent
// twice therefore gives the same token and the same digest, and CreateInvite answers with the
// invitation stored first. Storage gets the digest only; the redirect carries the key, from which
// link derives the token again.
void InviteHandler::create(server::Context& c) {
  auto session = PostSession(c, TokenVerifier, Forms, Accounts);
  if (!session) return;
  const std::string budgetID(c.Param("budgetid"));
  auto budget = Store.BudgetForMember(budgetID, session->token->GetID());
  if (!budget) return AnswerFailure(c, std::move(budget.error()));
  if (budget->MyRole != Role::kOwner) {
    return c.AbortWithError(403, Error{"only an owner invites"});
  }
  const std::optional<Role> role = ParseRole(c.PostForm("role").value_or(""));
  const std::string key(c.PostForm("form_key").value_or(""));
  // A missing field reads as empty text: that is no role for ParseRole, and a key of size 0
  // instead of 32, so both absences end in this 422.
  if (!role || key.size() != 32) {
    return c.AbortWithError(422, Error{"invitation form without a role or its one-time key"});
  }
  Actor actor{session->token->GetID(), session->token->GetName()};
  // The name in the member list wins over the one from the session token, which stays only when no
  // row has the actor's ID.
  for (const Member& m : budget->Members) {
    if (m.UserID == actor.ID) actor.Name = m.Name;
  }
  const std::string token = Forms.InviteToken(key, actor.ID, budgetID);
  auto made = Invites.CreateInvite(actor, budgetID, *role, Sha256Hex(token));
  if (!made) return AnswerFailure(c, std::move(made.error()));
  c.Redirect(303, fmt::format("/budgets/{}/invite-link?key={}", budgetID, key));
}

// Repeats the derivation made in create, with the caller's own ID, because the digest in storage
// cannot be turned back into a token. What goes into InviteToken must stay the same in both
// methods, or links just made are no longer found.
void InviteHandler::link(server::Context& c) {
  auto session = sessionOf(c, TokenVerifier, false, Accounts);
  if (!session) return;
  const std::string budgetID(c.Param("budgetid"));
  auto budget = Store.BudgetForMember(budgetID, session->token->GetID());
  if (!budget) return AnswerFailure(c, std::move(budget.error()));
  if (budget->MyRole != Role::kOwner) return c.AbortWithError(403, Error{"not an owner"});
  const std::string key = queryValue(c.RawQuery(), "key");
  const std::string token = Forms.InviteToken(key, session->token->GetID(), budgetID);
  auto found = Invites.InviteByHash(Sha256Hex(token));
  // An unknown digest and an invitation of another budget share the 404 below. Other storage
  // failures are sorted out first, and error() is read only after testing that `found` holds no
  // invitation.
  if (!found || found->BudgetID != budgetID) {
    if (!found && found.error().kind != Kind::kNotFound) {
      return AnswerFailure(c, std::move(found.error()));
    }
    return c.AbortWithError(404, Error{"no invitation made with this key"});
  }
  InviteLinkPage page;
  page.Nav = {"Invitation link", "", budgetID, budget->Name, {}};
  for (const Member& m : budget->Members) {
    if (m.UserID == budget->MyID) page.Nav.UserName = m.Name;
  }
  // The address the owner's browser used; behind the front (which sets X-Forwarded-Proto) the
  // scheme is the front's. Shown only to this owner, so a forged header misleads nobody else.
  const std::string_view host = c.Header("Host");
  const std::string_view scheme = c.Header("X-Forwarded-Proto") == "https" ? "https" : "http";
  page.Link = fmt::format("{}://{}/invites/{}", scheme, host.empty() ? "localhost:1323" : host,
                          token);
  page.RoleName = Capitalised(RoleName(found->InviteRole));
  page.ExpiresAt = found->ExpiresAt;
  page.BudgetID = budgetID;
  c.HTML(200, "invite-link", htmltemplate::Value::Of(page));
}

// There is no role test here because RevokeInvite accepts owners only and checks that inside its
// transaction. The budget is read first for the actor's name in the member list, and a failure of
// that read ends the request before anything is written.
void InviteHandler::revoke(server::Context& c) {
  auto session = PostSession(c, TokenVerifier, Forms, Accounts);
  if (!session) return;
  const std::string budgetID(c.Param("budgetid"));
  Actor actor{session->token->GetID(), session->token->GetName()};
  auto budget = Store.BudgetForMember(budgetID, actor.ID);
  if (!budget) return AnswerFailure(c, std::move(budget.error()));
  for (const Member& m : budget->Members) {
    if (m.UserID == actor.ID) actor.Name = m.Name;
  }
  auto done = Invites.RevokeInvite(actor, budgetID, c.Param("inviteid"));
  if (!done) return AnswerFailure(c, std::move(done.error()));
  c.Redirect(303, "/budgets/" + budgetID);
}

// Works with or without a session, and the order of its checks decides the page. Membership comes
// before the invitation's state, so a person who has joined and opens the used link again reads
// that they are a member, not that the link is used up. After that a closed invitation gives 410,
// and an open one offers accepting or, without a session, logging in.
void InviteHandler::show(server::Context& c) {
  const std::string token(c.Param("token"));
  if (!wellFormed(token)) return notFoundPage(c);
  auto found = Invites.InviteByHash(Sha256Hex(token));
  if (!found) {
    if (found.error().kind == Kind::kNotFound) return notFoundPage(c);
    return AnswerFailure(c, std::move(found.error()));
  }
  InvitePage page;
  page.Nav.Title = "Invitation to " + found->BudgetName;
  page.Token = token;
  page.BudgetName = found->BudgetName;
  page.InviterName = found->InviterName;
  page.RoleName = std::string(RoleName(found->InviteRole));
  page.BudgetID = found->BudgetID;
  // The cookie is read here rather than through sessionOf, which would redirect a visitor without
  // a session to /login. A cookie that is absent, not verified or below the floor just leaves
  // `session` empty.
  std::optional<Session> session;
  if (auto cookie = c.Cookie(kSessionCookie)) {
    if (auto verified = TokenVerifier.VerifyToken(*cookie);
        verified && AboveFloor(**verified, Accounts)) {
      session = Session{std::move(*verified), std::move(*cookie)};
    }
  }
  if (session) {
    page.Nav.UserName = session->token->GetName();
    // Made from this session's cookie, because accept runs PostSession, which compares the posted
    // form token with that cookie.
    page.FormToken = Forms.For(session->cookie);
    auto mine = Store.BudgetForMember(found->BudgetID, session->token->GetID());
    if (mine) {
      page.Heading = "You are already a member of " + found->BudgetName + ".";
      page.Member.push_back(page);
      return c.HTML(200, "invite", htmltemplate::Value::Of(page));
    }
    // kNotFound is the expected answer for somebody who has not joined yet; another kind is a real
    // failure and ends the request.
    if (mine.error().kind != Kind::kNotFound) return AnswerFailure(c, std::move(mine.error()));
  }
  if (found->Status != Invitation::State::kOpen) {
    page.Heading = closedReason(found->Status);
    page.Closed.push_back(page);
    return c.HTML(410, "invite", htmltemplate::Value::Of(page));
  }
  // The heading has to be in place before the section below is filled, since the section receives
  // a copy of the page.
  page.Heading = fmt::format("{} invites you to the budget {}", found->InviterName,
                             found->BudgetName);
  (session ? page.Accept : page.LoggedOut).push_back(page);
  c.HTML(200, "invite", htmltemplate::Value::Of(page));
}

// Makes no test of the invitation's state itself: AcceptInvite judges the link and uses it up in
// one transaction, while a test made here could be outdated by the time of the write.
void InviteHandler::accept(server::Context& c) {
  auto session = PostSession(c, TokenVerifier, Forms, Accounts);
  if (!session) return;
  const std::string token(c.Param("token"));
  if (!wellFormed(token)) return notFoundPage(c);
  const Actor actor{session->token->GetID(), session->token->GetName()};
  auto joined = Invites.AcceptInvite(actor, Sha256Hex(token));
  if (!joined) {
    if (joined.error().kind == Kind::kNotFound) return notFoundPage(c);
    if (joined.error().kind == Kind::kStale) return show(c);  // the page says why, 410
    return AnswerFailure(c, std::move(joined.error()));
  }
  // AcceptInvite answers only whether the actor joined, so the budget's ID for the redirect comes
  // from a second lookup.
  auto found = Invites.InviteByHash(Sha256Hex(token));
  if (!found) return AnswerFailure(c, std::move(found.error()));
  // Already a member: back to the invitation, which says so.
  c.Redirect(303, *joined ? "/budgets/" + found->BudgetID : "/invites/" + token);
}

// No session exists yet, so there is no form token to compare and the cross-site check stands
// alone in front. Success sets the cookie and returns to the invitation; joining the budget still
// takes the separate post to accept.
void InviteHandler::login(server::Context& c) {
  if (RefusedCrossSite(c)) return;
  const std::string token(c.Param("token"));
  if (!wellFormed(token)) return notFoundPage(c);
  const std::string email(c.PostForm("email").value_or(""));
  const std::string_view password = c.PostForm("password").value_or("");
  std::optional<std::string> made;
  // `made` is filled only when each nested step succeeds. The sizes are tested first, so an
  // oversized field reaches neither the user lookup nor the password check.
  if (email.size() <= kMaxFieldBytes && password.size() <= kMaxFieldBytes) {
    if (auto user = Service.UserByUsername(email)) {
      if (CredentialsVerifier.Verify(password, user->Password)) {
        if (auto t = TokenVerifier.CreateToken(*user)) made = std::move(*t);
      }
    }
  }
  if (!made) {
    // The invitation page again, with the address kept and one message for every failure.
    auto found = Invites.InviteByHash(Sha256Hex(token));
    if (!found) return notFoundPage(c);
    InvitePage page;
    page.Nav.Title = "Invitation to " + found->BudgetName;
    page.Token = token;
    page.BudgetName = found->BudgetName;
    page.InviterName = found->InviterName;
    page.RoleName = std::string(RoleName(found->InviteRole));
    page.Heading = fmt::format("{} invites you to the budget {}", found->InviterName,
                               found->BudgetName);
    page.Email = email.substr(0, kMaxFieldBytes);
    page.LoginError.push_back({"The e-mail address or the password is not right."});
    page.LoggedOut.push_back(page);
    return c.HTML(422, "invite", htmltemplate::Value::Of(page));
  }
  c.SetCookie(kSessionCookie, *made, kCookieMaxAge, "/", true);
  c.Redirect(303, "/invites/" + token);
}

// The invitation is looked up before the form is read, so no account is created through an unknown
// or closed link. Like login, this ends at the invitation page with a session cookie and does not
// join the budget.
void InviteHandler::register_(server::Context& c) {
  if (RefusedCrossSite(c)) return;
  const std::string token(c.Param("token"));
  if (!wellFormed(token)) return notFoundPage(c);
  auto found = Invites.InviteByHash(Sha256Hex(token));
  if (!found) {
    if (found.error().kind == Kind::kNotFound) return notFoundPage(c);
    return AnswerFailure(c, std::move(found.error()));
  }
  if (found->Status != Invitation::State::kOpen) return show(c);
  const std::string email(c.PostForm("email").value_or(""));
  const std::string name(c.PostForm("name").value_or(""));
  const std::string_view password = c.PostForm("password").value_or("");
  std::string problem;
  // The first rule that fails supplies the message. The lookup of the address comes last in the
  // chain, so it runs only for fields that passed the other rules.
  if (email.empty() || email.find('@') == std::string::npos) problem = "Enter an e-mail address.";
  else if (name.empty()) problem = "Enter your name.";
  else if (password.size() < 8) problem = "Choose a password of at least 8 characters.";
  else if (email.size() > kMaxFieldBytes || name.size() > kMaxFieldBytes ||
           password.size() > kMaxFieldBytes) {
    problem = fmt::format("Each field has at most {} bytes.", kMaxFieldBytes);
  } else if (Service.UserByUsername(email)) {
    problem = "This address is registered already: log in instead.";
  }
  tallywise::User user;
  std::optional<std::string> made;
  if (problem.empty()) {
    auto hash = CredentialsVerifier.Hash(password);
    if (!hash) return c.AbortWithError(500, std::move(hash.error()));
    user.Email = email;
    user.Name = name;
    user.Password = std::move(*hash);
    // The lookup above and this insert are two steps, and another post can take the address in
    // between, so a refused insert gets the same message as an address found earlier.
    if (auto stored = Service.CreateUser(user); !stored) {
      problem = "This address is registered already: log in instead.";
    } else if (auto t = TokenVerifier.CreateToken(user)) {
      made = std::move(*t);
    } else {
      return c.AbortWithError(500, std::move(t.error()));
    }
  }
  // `made` is empty at this point only when `problem` has a text: a failed hash or token has
  // already been answered with 500.
  if (!made) {
    InvitePage page;
    page.Nav.Title = "Invitation to " + found->BudgetName;
    page.Token = token;
    page.BudgetName = found->BudgetName;
    page.InviterName = found->InviterName;
    page.RoleName = std::string(RoleName(found->InviteRole));
    page.Heading = fmt::format("{} invites you to the budget {}", found->InviterName,
                               found->BudgetName);
    page.Email = email.substr(0, kMaxFieldBytes);
    page.Name = name.substr(0, kMaxFieldBytes);
    page.RegisterError.push_back({problem});
    page.LoggedOut.push_back(page);
    return c.HTML(422, "invite", htmltemplate::Value::Of(page));
  }
  c.SetCookie(kSessionCookie, *made, kCookieMaxAge, "/", true);
  c.Redirect(303, "/invites/" + token);
}

}  // namespace tallywise::http
