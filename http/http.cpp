#include "http/http.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "htmltemplate/template.hpp"
#include "http/crosssite.hpp"
#include "http/data.hpp"

namespace tallywise::http {
namespace {

constexpr int kCookieMaxAge = expiration * 3600;  // 259200 seconds

// Deletes the session cookie without HttpOnly, as the session check does on a failed token.
void clearLogin(server::Context& c) { c.SetCookie(kSessionCookie, "", -1, "/", false); }

// The stored-field bound: an error naming the first of `fields` (name, value) whose value is
// longer.
Status checkLengths(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (auto [field, value] : fields) {
    if (value.size() <= kMaxFieldBytes) continue;
    return Fail(fmt::format("form field \"{}\" is {} bytes long, more than the {} allowed",
                            field, value.size(), kMaxFieldBytes));
  }
  return {};
}

// The bounds of what registration and budget creation store, beyond the field bound: an error
// naming the first field past its bound.
Status checkName(std::string_view field, std::string_view value) {
  const std::size_t characters = base::CodePoints(value);
  if (characters <= kMaxNameCharacters) return {};
  return Fail(fmt::format("form field \"{}\" is {} characters long, more than the {} allowed",
                          field, characters, kMaxNameCharacters));
}

Status checkEmail(std::string_view value) {
  if (value.size() <= kMaxEmailBytes) return {};
  return Fail(fmt::format("form field \"email\" is {} bytes long, more than the {} allowed",
                          value.size(), kMaxEmailBytes));
}

}  // namespace

Result<std::unique_ptr<Token>> Handler::verifyLogin(server::Context& c) {
  auto cookie = c.Cookie(kSessionCookie);
  if (!cookie) return Fail(std::move(cookie.error()));
  auto token = TokenVerifier.VerifyToken(*cookie);
  if (!token) {
    clearLogin(c);
    return Fail(std::move(token.error()));
  }
  return token;
}

void Handler::index(server::Context& c) { c.HTML(200, "index", htmltemplate::Value()); }

void Handler::login(server::Context& c) {
  if (verifyLogin(c)) return c.Redirect(307, "/dashboard");
  c.HTML(200, "login", htmltemplate::Value());
}

void Handler::register_(server::Context& c) {
  if (verifyLogin(c)) return c.Redirect(307, "/dashboard");
  c.HTML(200, "register", htmltemplate::Value());
}

bool Handler::refusedCrossSite(server::Context& c) {
  auto same = CheckSameOrigin(c.Header("Sec-Fetch-Site"), c.Header("Origin"), c.Header("Host"));
  if (same) return false;
  c.AbortWithError(403, std::move(same.error()));
  return true;
}

void Handler::loginPost(server::Context& c) {
  if (refusedCrossSite(c)) return;
  const std::string_view username = c.PostForm("username").value_or("");
  const std::string_view password = c.PostForm("password").value_or("");
  // No stored account has a longer address or password, so the lookup and the hash are spared.
  if (auto fits = checkLengths({{"username", username}, {"password", password}}); !fits) {
    return c.AbortWithError(401, std::move(fits.error()));
  }

  auto user = Service.UserByUsername(username);
  if (!user) return c.AbortWithError(401, std::move(user.error()));
  if (auto verified = CredentialsVerifier.Verify(password, user->Password); !verified) {
    return c.AbortWithError(401, std::move(verified.error()));
  }
  auto token = TokenVerifier.CreateToken(*user);
  if (!token) return c.AbortWithError(401, std::move(token.error()));

  c.SetCookie(kSessionCookie, *token, kCookieMaxAge, "/", true);
  boost::json::object body;
  body["token"] = *token;
  c.JSON(200, body);
}

void Handler::registerPost(server::Context& c) {
  if (refusedCrossSite(c)) return;
  // Closed registration: answered as a refused registration (an address taken) is.
  if (RegistrationClosed) {
    return c.AbortWithError(401, Error{"registration is closed: only invitation links register"});
  }
  const std::string_view email = c.PostForm("email").value_or("");
  const std::string_view password = c.PostForm("password").value_or("");
  const std::string_view name = c.PostForm("name").value_or("");
  if (auto fits = checkLengths({{"email", email}, {"password", password}, {"name", name}});
      !fits) {
    return c.AbortWithError(413, std::move(fits.error()));
  }
  if (auto fits = checkEmail(email); !fits) return c.AbortWithError(413, std::move(fits.error()));
  if (auto fits = checkName("name", name); !fits) {
    return c.AbortWithError(413, std::move(fits.error()));
  }

  // Any lookup error, a storage failure included, counts as a free address.
  if (Service.UserByUsername(email)) return c.AbortWithStatus(401);

  auto hash = CredentialsVerifier.Hash(password);
  if (!hash) return c.AbortWithError(401, std::move(hash.error()));

  tallywise::User user;
  user.Email = email;
  user.Name = name;
  user.Password = std::move(*hash);
  if (auto stored = Service.CreateUser(user); !stored) {
    return c.AbortWithError(500, std::move(stored.error()));
  }
}

std::unique_ptr<Token> Handler::requireLogin(server::Context& c) {
  auto token = verifyLogin(c);
  if (!token) {
    c.Redirect(307, "/login");
    return nullptr;
  }
  return std::move(*token);
}

void Handler::dashboard(server::Context& c) {
  const std::unique_ptr<Token> token = requireLogin(c);
  if (!token) return;
  const TemplateData data(*token, nullptr, Service);
  c.HTML(200, "dashboard", htmltemplate::Value::Of(data));
}

void Handler::budget(server::Context& c) {
  const std::unique_ptr<Token> token = requireLogin(c);
  if (!token) return;
  // Only a budget linked to the caller is found: another user's budget is answered exactly like
  // an unknown one, so identifiers cannot be probed.
  auto found = Service.BudgetOfUser(c.Param("budgetid"), token->GetID());
  if (!found) return c.AbortWithError(401, std::move(found.error()));
  const TemplateData data(*token, &*found, Service);
  c.HTML(200, "budget", htmltemplate::Value::Of(data));
}

void Handler::newBudget(server::Context& c) {
  if (refusedCrossSite(c)) return;
  const std::unique_ptr<Token> token = requireLogin(c);
  if (!token) return;
  const std::optional<std::string_view> name = c.PostForm("name");
  if (!name) return c.AbortWithStatus(406);
  if (auto fits = checkLengths({{"name", *name}}); !fits) {
    return c.AbortWithError(413, std::move(fits.error()));
  }
  if (auto fits = checkName("name", *name); !fits) {
    return c.AbortWithError(413, std::move(fits.error()));
  }
  auto created = Service.NewBudget(*name, token->GetID());
  if (!created) {
    // The user holds the most budgets allowed: refused like a field past its bound.
    const int status = created.error().kind == ErrorKind::kLimit ? 413 : 500;
    return c.AbortWithError(status, std::move(created.error()));
  }
}

void Handler::healthz(server::Context& c) {
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // A check must see the state of now, never a cached answer.
  c.SetHeader("Cache-Control", "no-store");
  if (auto reached = Service.Ping(); !reached) {
    c.AbortWithError(503, std::move(reached.error()));
    return c.Write("database unavailable\n");
  }
  c.Status(200);
  c.Write("ok\n");
}

void logout(server::Context& c) { c.SetCookie(kSessionCookie, "", -1, "/", true); }

}  // namespace tallywise::http
