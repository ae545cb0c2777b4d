// sharingsteps.hpp: the first steps that the handlers of the sharing pages share (sharing.cpp,
// invites.cpp). Private to http/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/accountstore.hpp"
#include "http/formtoken.hpp"
#include "http/sharingstore.hpp"
#include "server/engine/context.hpp"
#include "tallywise.hpp"

namespace tallywise::http::steps {

// The verified session of a request and the cookie text it came in.
struct Session {
  std::unique_ptr<Token> token;
  std::string cookie;
};

// The session, or nullopt after sending the browser to /login (307 for a page, 303 after a
// post, so that the browser asks for the login page with GET). With `floors`, a session made
// before the user's last "sign out everywhere" does not count.
std::optional<Session> sessionOf(server::Context& c, tallywise::TokenVerifier& tokens, bool post,
                                 AccountStore* floors = nullptr);

// True after answering 403 to a post that the browser marks as made by another site's page.
bool RefusedCrossSite(server::Context& c);

// The first steps of a post made with a session: the cross-site check, the session (else 303
// to /login), the session's form token (else 403). nullopt once answered.
std::optional<Session> PostSession(server::Context& c, tallywise::TokenVerifier& tokens,
                                   const FormTokens& forms, AccountStore* floors = nullptr);

// Whether a session made with `token` still counts: false when it was made before the user's
// session floor. A floor that cannot be read counts as none (the page's own read then fails).
bool AboveFloor(const Token& token, AccountStore* floors);

// Answers a refused or failed store operation that no form can mend: 404 alike for unknown
// and foreign budgets, 403, the page naming migrate.sh, or 500.
void AnswerFailure(server::Context& c, StoreError failure);

// "owner" -> "Owner".
std::string Capitalised(std::string_view word);

}  // namespace tallywise::http::steps
