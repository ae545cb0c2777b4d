/*
 * Answers the browser for shared budgets: the budget page, its activity list, and the posts that
 * rename, change roles, remove members, leave and delete. A page view goes from the session to the
 * budget as the caller sees it, then through pageOf into a template. A post goes through
 * beginPost, the handler's own role and input checks, one store call and finish, which redirects
 * or shows the page again. The helpers in `steps` serve the invitation handlers too. When a helper
 * returns an empty optional, the response is already written and the caller must simply return.
 */
#include "http/sharing.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "htmltemplate/value.hpp"
#include "http/crosssite.hpp"
#include "http/http.hpp"
#include "http/sharingpages.hpp"
#include "http/sharingsteps.hpp"

namespace tallywise::http {

// These lower-case words are also the values ParseRole accepts from forms, so a changed word
// changes both directions. The return after the switch covers a value outside the enumeration and
// gives the role listed last.
std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kOwner: return "owner";
    case Role::kEditor: return "editor";
    case Role::kViewer: return "viewer";
  }
  return "viewer";
}

// Compares with RoleName exactly, so "editor" is found while "Editor" and an empty text give
// nothing. Menus therefore need the lower-case name as value and the capitalised one only as
// label.
std::optional<Role> ParseRole(std::string_view name) {
  for (Role role : {Role::kOwner, Role::kEditor, Role::kViewer}) {
    if (RoleName(role) == name) return role;
  }
  return std::nullopt;
}

// A condition in the form of a list: no element when nobody is signed in, otherwise one copy of
// this layout.
std::vector<Layout> Layout::SignedIn() const {
  if (UserName.empty()) return {};
  return {*this};
}

std::vector<Layout> Layout::InBudget() const {
  if (BudgetID.empty()) return {};
  return {*this};
}

namespace steps {

using Kind = StoreError::Kind;

// Tells whether a token was made at or after its user's session floor, so raising the floor ends
// the sessions begun before it. Without an account store, or with a floor of 0, there is nothing
// to compare with and the token passes.
bool AboveFloor(const Token& token, AccountStore* floors) {
  if (floors == nullptr) return true;
  auto floor = floors->SessionFloor(token.GetID());
  if (!floor || *floor == 0) return true;
  // A token carries its expiry; it was made the login lifetime before.
  const double made = token.GetExpiry() - expiration * 3600.0;
  // Were `expiration` 24, a token expiring at 186400 would have been made at 186400 - 86400 =
  // 100000: a floor of 100000 lets it pass, 100001 does not. Changing `expiration` shifts this
  // result for tokens already handed out.
  return made >= static_cast<double>(*floor);
}

std::optional<Session> sessionOf(server::Context& c, tallywise::TokenVerifier& tokens,
                                 bool post, AccountStore* floors) {
  auto cookie = c.Cookie(kSessionCookie);
  if (cookie) {
    if (auto token = tokens.VerifyToken(*cookie); token && AboveFloor(**token, floors)) {
      return Session{std::move(*token), std::move(*cookie)};
    }
  }
  // After a post, 303 makes the browser fetch /login with GET. 307 keeps the method, which suits
  // the page views that pass `post` as false.
  c.Redirect(post ? 303 : 307, "/login");
  return std::nullopt;
}

std::string Capitalised(std::string_view word) {
  std::string text(word);
  // In ASCII a capital lies 32 below its small letter: 'o' is 111 and 'O' is 79. Other first
  // characters and an empty text stay as they are.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// The role menu with `chosen` selected; built once per role and shared by every row.
static const std::vector<RoleOption>& roleMenu(Role chosen) {
  // A local static is initialised once, even with several threads arriving together, and lasts
  // until the program ends. That is why rows may keep a pointer to a menu instead of a copy.
  static const auto menus = [] {
    std::array<std::vector<RoleOption>, 3> all;
    for (Role member : {Role::kOwner, Role::kEditor, Role::kViewer}) {
      // The role's numeric value is the index, so the enumerators must stay within 0 to 2 or the
      // array must grow with them.
      auto& menu = all[static_cast<std::size_t>(member)];
      for (Role role : {Role::kOwner, Role::kEditor, Role::kViewer}) {
        // Each option puts a copy of itself into its own Chosen or Other list, and the copy's
        // lists are still empty. In the editor's menu, "editor" fills Chosen while "owner" and
        // "viewer" fill Other.
        RoleOption option{std::string(RoleName(role)), Capitalised(RoleName(role)), {}, {}};
        (role == member ? option.Chosen : option.Other).push_back(option);
        menu.push_back(std::move(option));
      }
    }
    return all;
  }();
  return menus[static_cast<std::size_t>(chosen)];
}

// Turns a budget as one member sees it into page data, for first views and for pages shown again
// with an error. Handlers add their messages to the result afterwards and rely on its shape: Owner
// has one entry for an owner and none for others, and Leave has one entry for everybody.
BudgetPage pageOf(const SharedBudget& budget, const std::string& formToken) {
  BudgetPage page;
  page.Members.reserve(budget.Members.size());
  page.Name = budget.Name;
  page.MyRole = std::string(RoleName(budget.MyRole));
  page.Nav.Title = budget.Name;
  page.Nav.BudgetID = budget.ID;
  page.Nav.BudgetName = budget.Name;
  const bool owner = budget.MyRole == Role::kOwner;
  for (const Member& member : budget.Members) {
    if (member.UserID == budget.MyID) page.Nav.UserName = member.Name;
    MemberRow row;
    row.UserID = member.UserID;
    row.Name = member.Name;
    row.Email = member.Email;
    row.RoleName = Capitalised(RoleName(member.MemberRole));
    row.You = member.UserID == budget.MyID ? "(you)" : "";
    row.Version = member.Version;
    row.BudgetID = budget.ID;
    row.FormToken = formToken;
    // Points at the shared menu for the member's present role; nothing is copied per row.
    row.Options = &roleMenu(member.MemberRole);
    row.MayChange = owner;
    // An owner leaves with "Leave this budget", not by removing their own row.
    row.MayRemove = owner && member.UserID != budget.MyID;
    page.Members.push_back(std::move(row));
  }
  if (owner) {
    page.Owner.push_back({budget.ID, formToken, budget.Version, budget.Name, {}, "", {}});
  }
  page.Leave.push_back({budget.ID, formToken, {}});
  return page;
}

// A missing or unreadable version becomes -1 and is passed to the store like any other number, so
// no handler needs a separate branch for it.
std::int64_t versionOf(std::optional<std::string_view> text) {
  std::int64_t value = -1;
  if (!text) return value;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Parsing stops at the first character that is no digit, so the end is checked too: "12" gives
  // 12, "12x" gives -1. An empty text or a number too large for 64 bits sets `ec` and gives -1 as
  // well.
  if (ec != std::errc() || end != text->data() + text->size()) return -1;
  return value;
}

// The database lacks the sharing tables: a page naming the command that adds them. The
// dashboard, login, registration and budget creation keep working on such a database.
void notMigrated(server::Context& c) {
  NotMigratedPage page;
  page.Nav.Title = "Database not migrated";
  c.HTML(503, "not-migrated", htmltemplate::Value::Of(page));
}

// kStale and kLastOwner have no case here and would come out as 500, which is why finish handles
// the two before it calls this.
void AnswerFailure(server::Context& c, StoreError failure) {
  switch (failure.kind) {
    case Kind::kNotFound: return c.AbortWithError(404, std::move(failure.error));
    case Kind::kForbidden: return c.AbortWithError(403, std::move(failure.error));
    case Kind::kNotMigrated: return notMigrated(c);
    default: return c.AbortWithError(500, std::move(failure.error));
  }
}

// The common first steps of every post: the cross-site check, the session, the form token,
// the budget as the caller sees it now.
struct Posted {
  Session session;
  SharedBudget budget;
  std::string formToken;
  Actor actor;
};

// True means the 403 has been written and the handler must stop.
bool RefusedCrossSite(server::Context& c) {
  auto same = CheckSameOrigin(c.Header("Sec-Fetch-Site"), c.Header("Origin"), c.Header("Host"));
  if (same) return false;
  c.AbortWithError(403, std::move(same.error()));
  return true;
}

// The order matters: a cross-site post is refused with 403 before the session is looked at, and
// the form token can only be compared once the session's cookie is known. A missing token field is
// compared as empty text.
std::optional<Session> PostSession(server::Context& c, tallywise::TokenVerifier& tokens,
                                   const FormTokens& forms, AccountStore* floors) {
  if (RefusedCrossSite(c)) return std::nullopt;
  auto session = sessionOf(c, tokens, true, floors);
  if (!session) return std::nullopt;
  if (!forms.Matches(session->cookie, c.PostForm(kFormTokenField).value_or(""))) {
    c.AbortWithError(403, Error{"form token missing or not this session's"});
    return std::nullopt;
  }
  return session;
}

}  // namespace steps

namespace {

using namespace steps;

std::optional<Posted> beginPost(server::Context& c, SharingHandler& h) {
  auto session = PostSession(c, h.TokenVerifier, h.Forms, h.Accounts);
  if (!session) return std::nullopt;
  auto budget = h.Store.BudgetForMember(c.Param("budgetid"), session->token->GetID());
  if (!budget) {
    AnswerFailure(c, std::move(budget.error()));
    return std::nullopt;
  }
  // The session and the budget are moved into `posted` here, so the lines below read them from
  // there and no longer from the locals.
  Posted posted{std::move(*session), std::move(*budget), "", {}};
  posted.formToken = h.Forms.For(posted.session.cookie);
  posted.actor.ID = posted.session.token->GetID();
  posted.actor.Name = posted.session.token->GetName();
  // The member list's name for the actor replaces the one from the session token.
  for (const Member& m : posted.budget.Members) {
    if (m.UserID == posted.actor.ID) posted.actor.Name = m.Name;
  }
  return posted;
}

// After a write: 303 to `next`, or the refusal. Refusals that a person can mend (stale form,
// last owner, bad input) show the page again, freshly read, with the message placed by
// `place`; the others get their bare status.
template <class Place>
void finish(server::Context& c, SharingHandler& h, Posted& posted, StoreResult<void> done,
            std::string_view next, Place place) {
  if (done) return c.Redirect(303, next);
  StoreError failure = std::move(done.error());
  // Only a stale form and the last-owner rule bring the page back from here. Input a handler can
  // judge itself is answered with 422 before the store is called.
  if (failure.kind != Kind::kStale && failure.kind != Kind::kLastOwner) {
    return AnswerFailure(c, std::move(failure));
  }
  // The budget read at the start of the post may be outdated by now, above all when the form was
  // stale. Reading it again puts the present names and versions into the forms, so the next
  // attempt starts from them. The caller may also have lost the membership meanwhile, which ends
  // in the failure answer.
  auto fresh = h.Store.BudgetForMember(posted.budget.ID, posted.actor.ID);
  if (!fresh) return AnswerFailure(c, std::move(fresh.error()));
  BudgetPage page = pageOf(*fresh, posted.formToken);
  place(page, failure.error.message);
  c.HTML(409, "budget-page", htmltemplate::Value::Of(page));
}

void pageMessage(BudgetPage& page, const std::string& text) { page.Message.push_back({text}); }

}  // namespace

// The invitation part is added only for an owner and only when invitations are wired up; for
// others the list stays empty and no invitations are read.
void SharingHandler::budgetPage(server::Context& c) {
  auto session = sessionOf(c, TokenVerifier, false, Accounts);
  if (!session) return;
  auto budget = Store.BudgetForMember(c.Param("budgetid"), session->token->GetID());
  if (!budget) return AnswerFailure(c, std::move(budget.error()));
  const std::string formToken = Forms.For(session->cookie);
  BudgetPage page = pageOf(*budget, formToken);
  if (Invites != nullptr && budget->MyRole == Role::kOwner) {
    auto open = Invites->OpenInvites(budget->ID);
    if (!open) return AnswerFailure(c, std::move(open.error()));
    // Every view gets a new form key. InviteHandler::create derives the link's token from it, so
    // sending one form twice yields one invitation, while a reloaded page can make another.
    InviteForms forms{budget->ID, formToken, FormTokens::NewFormKey(), {}};
    for (const Invitation& i : *open) {
      forms.Open.push_back({i.ID, Capitalised(RoleName(i.InviteRole)), i.ExpiresAt, budget->ID,
                            forms.FormToken});
    }
    page.Invites.push_back(std::move(forms));
  }
  c.HTML(200, "budget-page", htmltemplate::Value::Of(page));
}

void SharingHandler::activity(server::Context& c) {
  auto session = sessionOf(c, TokenVerifier, false, Accounts);
  if (!session) return;
  auto budget = Store.BudgetForMember(c.Param("budgetid"), session->token->GetID());
  if (!budget) return AnswerFailure(c, std::move(budget.error()));
  // The key is a line's ID: letters and digits only, taken from the query as it is.
  std::string after;
  // Runs at most once: the loop serves as an `if` with its own variable, and `after` is found only
  // as the first parameter. In "after=ab12&x=1" the '&' is at 10, so 10 - 6 = 4 characters are
  // taken, "ab12". Without an '&' the rest of the query is taken.
  for (std::string_view query = c.RawQuery(); query.starts_with("after=");) {
    after = std::string(query.substr(6, query.find('&') == std::string_view::npos
                                            ? std::string_view::npos
                                            : query.find('&') - 6));
    break;
  }
  // An empty key passes and asks for the list from its start. The cast is needed because isalnum
  // is undefined for negative values, which a plain char can have.
  for (char ch : after) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) return c.AbortWithStatus(400);
  }
  auto lines = Store.Activity(budget->ID, after, 50);
  if (!lines) return AnswerFailure(c, std::move(lines.error()));
  ActivityView view;
  // Built only for its navigation data, which includes the user's name from the member list. No
  // form of it is shown, hence the empty form token.
  const BudgetPage shell = pageOf(*budget, "");
  view.Nav = shell.Nav;
  view.Nav.Title = "Activity of " + budget->Name;
  view.BudgetID = budget->ID;
  for (const ActivityEntry& e : lines->Entries) {
    view.Rows.push_back({e.At, e.ActorName, Capitalised(e.Kind), e.Before, e.After});
  }
  if (view.Rows.empty()) view.Empty.push_back(view);
  // Next must be set before More is filled, because More receives a copy of the view and would
  // otherwise carry an empty key.
  view.Next = lines->Next;
  if (!view.Next.empty()) view.More.push_back(view);
  c.HTML(200, "activity", htmltemplate::Value::Of(view));
}

void SharingHandler::rename(server::Context& c) {
  auto posted = beginPost(c, *this);
  if (!posted) return;
  if (posted->budget.MyRole != Role::kOwner) {
    return c.AbortWithError(403, Error{"only an owner renames a budget"});
  }
  const std::string_view name = c.PostForm("name").value_or("");
  std::string problem;
  if (name.empty()) problem = "Enter a name.";
  if (name.size() > kMaxFieldBytes) {
    problem = fmt::format("A name has at most {} bytes.", kMaxFieldBytes);
  }
  if (!problem.empty()) {
    BudgetPage page = pageOf(posted->budget, posted->formToken);
    // The text typed goes back into the field, cut to the limit. front() is valid because the role
    // check above passed and pageOf fills Owner for an owner.
    page.Owner.front().NameValue = std::string(name.substr(0, kMaxFieldBytes));
    page.Owner.front().NameError.push_back({problem});
    c.HTML(422, "budget-page", htmltemplate::Value::Of(page));
    return;
  }
  auto done = Store.Rename(posted->actor, posted->budget.ID, versionOf(c.PostForm("version")),
                           name);
  const std::string posted_name(name);
  finish(c, *this, *posted, std::move(done), "/budgets/" + posted->budget.ID,
         [&](BudgetPage& page, const std::string& text) {
           // The page was read again after the refusal, and the caller may no longer be an owner
           // by then. Owner is empty in that case, so the message goes to the page as a whole.
           if (page.Owner.empty()) return pageMessage(page, text);
           page.Owner.front().NameValue = posted_name;
           page.Owner.front().NameError.push_back(
               {text + " The name shown is the one stored now; yours is in the field."});
         });
}

void SharingHandler::setRole(server::Context& c) {
  auto posted = beginPost(c, *this);
  if (!posted) return;
  if (posted->budget.MyRole != Role::kOwner) {
    return c.AbortWithError(403, Error{"only an owner changes roles"});
  }
  const std::string member(c.Param("userid"));
  const std::optional<Role> role = ParseRole(c.PostForm("role").value_or(""));
  if (!role) {
    BudgetPage page = pageOf(posted->budget, posted->formToken);
    for (MemberRow& row : page.Members) {
      // Puts the message on the row whose form was sent, so the other members' rows stay
      // unchanged.
      if (row.UserID == member && row.MayChange) {
        row.Error.push_back({"Choose owner, editor or viewer."});
      }
    }
    c.HTML(422, "budget-page", htmltemplate::Value::Of(page));
    return;
  }
  auto done = Store.SetRole(posted->actor, posted->budget.ID, member,
                            versionOf(c.PostForm("version")), *role);
  finish(c, *this, *posted, std::move(done), "/budgets/" + posted->budget.ID,
         [&](BudgetPage& page, const std::string& text) {
           for (MemberRow& row : page.Members) {
             if (row.UserID == member && row.MayChange) {
               row.Error.push_back({text});
               return;
             }
           }
           // Reached when the row is gone from the fresh page or the caller may no longer change
           // it; the refusal is still shown, for the page as a whole.
           pageMessage(page, text);
         });
}

void SharingHandler::removeMember(server::Context& c) {
  auto posted = beginPost(c, *this);
  if (!posted) return;
  const std::string member(c.Param("userid"));
  // Members who are not owners may name only themselves here, which has the same effect as leave.
  if (posted->budget.MyRole != Role::kOwner && member != posted->actor.ID) {
    return c.AbortWithError(403, Error{"only an owner removes members"});
  }
  auto done = Store.RemoveMember(posted->actor, posted->budget.ID, member);
  // After removing themselves the actor can no longer open the budget's page, so the redirect goes
  // to the dashboard instead.
  const std::string next =
      member == posted->actor.ID ? "/dashboard" : "/budgets/" + posted->budget.ID;
  finish(c, *this, *posted, std::move(done), next, pageMessage);
}

// Needs no role check, since the actor removes only their own membership. The rule about the last
// owner comes back from the store as a refusal, and its message goes to the Leave entry that
// pageOf adds for everybody.
void SharingHandler::leave(server::Context& c) {
  auto posted = beginPost(c, *this);
  if (!posted) return;
  auto done = Store.RemoveMember(posted->actor, posted->budget.ID, posted->actor.ID);
  finish(c, *this, *posted, std::move(done), "/dashboard",
         [](BudgetPage& page, const std::string& text) {
           page.Leave.front().Error.push_back({text});
         });
}

void SharingHandler::deleteBudget(server::Context& c) {
  auto posted = beginPost(c, *this);
  if (!posted) return;
  if (posted->budget.MyRole != Role::kOwner) {
    return c.AbortWithError(403, Error{"only an owner deletes a budget"});
  }
  const std::string_view confirm = c.PostForm("confirm").value_or("");
  // Compared byte for byte with the name read in this request. If the budget was renamed after the
  // form was loaded, the old name no longer matches and the page comes back with the present one.
  if (confirm != posted->budget.Name) {
    BudgetPage page = pageOf(posted->budget, posted->formToken);
    page.Owner.front().ConfirmValue = std::string(confirm.substr(0, kMaxFieldBytes));
    page.Owner.front().ConfirmError.push_back(
        {"Type the budget's name exactly as shown to delete it."});
    c.HTML(422, "budget-page", htmltemplate::Value::Of(page));
    return;
  }
  auto done = Store.DeleteBudget(posted->actor, posted->budget.ID);
  finish(c, *this, *posted, std::move(done), "/dashboard", pageMessage);
}

}  // namespace tallywise::http
