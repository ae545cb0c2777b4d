/*
 * Builds HTTP/1.1 requests as raw text, hands them to the engine and parses the reply text back
 * into an Answer. App wires the handlers to fakes and seeds two budgets; its get and post make a
 * session for the named user, and post normally adds the form token that belongs to that session.
 * The table-driven tests take App::state before and after a request, so a refusal must carry the
 * right status and also leave the store as it was. Since an accepted form changes the store, those
 * tests build a new App for each case.
 */
#include "http/sharing.hpp"

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fakes.hpp"
#include "http/routes.hpp"
#include "server/engine/engine.hpp"
#include "tests/support/fake_auth.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/fake_sharing.hpp"
#include "tests/support/templates.hpp"

// The budget's page and its forms through the route table, on a real engine served in memory,
// over the in-memory store: every route for every kind of caller, and what refused forms leave.
namespace tallywise::http {
namespace {

using Role = http::Role;

// The parts of a response the tests look at. A reply that cannot be parsed keeps status 0, which
// matches no expected status.
struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

// Splits at the first blank line into head and body, then undoes chunked encoding if the head
// announces it. Header names are matched by exact case, as this engine's output is the only input.
Answer parse(std::string_view raw) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string_view::npos) {
    ADD_FAILURE() << "not an answer: " << raw;
    return answer;
  }
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  answer.status = std::stoi(std::string(raw.substr(9, 3)));
  // Keeping the CRLF of the last header line lets the search for the end of Location succeed even
  // when it is the last header.
  const std::string_view head = raw.substr(0, end + 2);
  if (auto at = head.find("\r\nLocation: "); at != std::string_view::npos) {
    // 12 is the length of the CRLF plus "Location: ". Including the CRLF in the search keeps it
    // from matching inside another header's name or value.
    const std::size_t start = at + 12;
    answer.location = std::string(head.substr(start, head.find("\r\n", start) - start));
  }
  std::string_view rest = raw.substr(end + 4);
  if (head.find("Transfer-Encoding: chunked") == std::string_view::npos) {
    answer.body = rest;
    return answer;
  }
  // Each pass takes one chunk: a size in hex, CRLF, the data, CRLF. For "5\r\nhello\r\n0\r\n\r\n",
  // line is 1 and size 5, so "hello" is read from index 3 and 1+2+5+2 = 10 characters are dropped;
  // the next size is 0 and ends the loop.
  for (;;) {
    const std::size_t line = rest.find("\r\n");
    std::size_t size = 0;
    // sscanf needs a terminated string, which a string_view does not promise, hence the copy. A
    // missing or unreadable size line ends the body just as the zero chunk does.
    if (line == std::string_view::npos ||
        std::sscanf(std::string(rest.substr(0, line)).c_str(), "%zx", &size) != 1 || size == 0) {
      return answer;
    }
    answer.body.append(rest.substr(line + 2, size));
    rest.remove_prefix(line + 2 + size + 2);
  }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but letters and digits in the values, so "Home & Co" becomes
// "Home%20%26%20Co". Names are written as they are and must need no encoding.
std::string formEncode(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + '=';
    for (const char ch : value) {
      // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
      const auto byte = static_cast<unsigned char>(ch);
      body += std::isalnum(byte) ? std::string(1, ch) : fmt::format("%{:02X}", byte);
    }
  }
  return body;
}

// Built on first use and shared by every App in the process, so a new App per case does not load
// the templates again.
const TemplatePages& pages() {
  static const TemplatePages renderer(testing::Templates());
  return renderer;
}

// Budget "b1" (Household): Ada owns it, Bob edits, Cleo views. Budget "b2" (Club) is Dan's.
struct App {
  // Members are initialised in the order declared and destroyed in reverse. The engine uses this
  // environment and the handlers below it, so it must stay the last member.
  base::FakeEnv fake;  // the access log's lines are kept here
  testing::FakeModel model;
  testing::FakeTokens tokens;
  testing::FakePasswords passwords;
  testing::FakeSharing store;
  FormTokens forms{"a session key of at least thirty-two bytes!"};
  // The two nulls are the invitation and account stores: these tests run without invitation links
  // and without session floors.
  SharingHandler sharing{store, tokens, forms, nullptr, nullptr};
  Handler handler{model, tokens, passwords, &sharing, nullptr, nullptr, false};
  std::unique_ptr<server::Engine> engine = [this] {
    server::SetMode(server::Mode::kRelease);
    auto made = server::Engine::Default(fake.env);
    Mount(*made, handler, pages());
    return made;
  }();

  // Everything starts at version 1, so a form with version "1" is current and one with "0" is
  // stale. Each budget needs its entry in members, because state() looks it up with at().
  App() {
    store.budgets["b1"] = {"Household", 1};
    store.members["b1"] = {{"ada", "Ada", "ada@example.org", Role::kOwner, 1},
                           {"bob", "Bob", "bob@example.org", Role::kEditor, 1},
                           {"cleo", "Cleo", "cleo@example.org", Role::kViewer, 1}};
    store.budgets["b2"] = {"Club", 1};
    store.members["b2"] = {{"dan", "Dan", "dan@example.org", Role::kOwner, 1}};
  }

  // The session cookie of user `id` ("" for none).
  std::string session(std::string_view id) {
    if (id.empty()) return "";
    tallywise::User user{.ID = std::string(id), .Email = std::string(id) + "@example.org",
                         .Password = "", .Name = std::string(id), .Budgets = {}};
    // If no token can be made, the request goes out without a cookie and is answered as for
    // nobody.
    return tokens.CreateToken(user).value_or("");
  }

  Answer get(std::string_view path, std::string_view user) {
    return serve(fmt::format("GET {} HTTP/1.1\r\nHost: localhost:1323\r\n{}\r\n", path,
                             cookieLine(session(user))));
  }

  // Posts `fields` as `user`, with that session's form token first unless `withToken` is false.
  Answer post(std::string_view path, std::string_view user, Fields fields = {},
              bool withToken = true, std::string_view extraHeaders = "") {
    const std::string cookie = session(user);
    // The token is derived from the very cookie sent below, which is what ties the form to the
    // session.
    if (withToken) fields.insert(fields.begin(), {"form_token", forms.For(cookie)});
    const std::string body = formEncode(fields);
    // The cookie line brings its own CRLF or is absent altogether, and the bare CRLF after it ends
    // the head. extraHeaders must therefore end in CRLF too.
    return serve(fmt::format(
        "POST {} HTTP/1.1\r\nHost: localhost:1323\r\n{}"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n{}\r\n{}",
        path, extraHeaders, body.size(), cookieLine(cookie), body));
  }

  // The store in one line, to compare before and after.
  std::string state() const {
    // Covers budget names and versions, each member's role and version, and the number of activity
    // lines. Changes to a member's name or email, or to the text of a log line, do not show here.
    std::string text;
    for (const auto& [id, budget] : store.budgets) {
      text += fmt::format("{}={}@{} [", id, budget.Name, budget.Version);
      for (const Member& m : store.members.at(id)) {
        text += fmt::format(" {}:{}@{}", m.UserID, RoleName(m.MemberRole), m.Version);
      }
      text += " ] ";
    }
    return text + fmt::format("activity={}", store.activity.size());
  }

 private:
  static std::string cookieLine(const std::string& session) {
    return session.empty() ? "" : fmt::format("Cookie: {}={}\r\n", kSessionCookie, session);
  }
  Answer serve(const std::string& request) {
    // Whatever the engine prints during the request is captured and dropped. GoogleTest allows one
    // stdout capture at a time, so it has to be closed before the next request.
    std::string out;
    ::testing::internal::CaptureStdout();
    engine->ServeInMemory(request, out);
    (void)::testing::internal::GetCapturedStdout();
    return parse(out);
  }
};

// The fields leave out the form token, since App::post adds the one of the posting user.
struct Route {
  std::string method;
  std::string path;
  Fields fields;
};

// Every route, with a form that its owner would have accepted.
std::vector<Route> routes() {
  // The position in this list is the index into Caller::statuses, so a new route needs a new
  // status in the same place for every caller.
  return {
      {"GET", "/budgets/b1", {}},
      {"GET", "/budgets/b1/activity", {}},
      {"POST", "/budgets/b1/name", {{"name", "Home"}, {"version", "1"}}},
      {"POST", "/budgets/b1/members/bob/role", {{"role", "viewer"}, {"version", "1"}}},
      {"POST", "/budgets/b1/members/bob/remove", {}},
      {"POST", "/budgets/b1/leave", {}},
      {"POST", "/budgets/b1/delete", {{"confirm", "Household"}}},
  };
}

TEST(SharingRoutes, EveryRouteForEveryCaller) {
  // Expected status per route (in the order of routes()) for each caller. Ada cannot leave:
  // she is the last owner. Bob and Cleo may leave, and Bob may remove himself; everything else
  // of an owner is refused to them with 403. Dan, a member of another budget, and nobody are answered as for no budget.
  struct Caller {
    std::string user;
    std::vector<int> statuses;
  };
  // The fifth route removes Bob, which is why Bob gets 303 there and Cleo 403. For nobody, the two
  // GETs give 307 and the POSTs 303.
  const Caller callers[] = {
      {"ada", {200, 200, 303, 303, 303, 409, 303}},
      {"bob", {200, 200, 403, 403, 303, 303, 403}},
      {"cleo", {200, 200, 403, 403, 403, 303, 403}},
      {"dan", {404, 404, 404, 404, 404, 404, 404}},
      {"", {307, 307, 303, 303, 303, 303, 303}},
  };
  for (const Caller& caller : callers) {
    const std::vector<Route> all = routes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // A fresh store for each pair of caller and route: a delete or leave that succeeded would
      // change the answers to the routes after it.
      App app;
      const std::string before = app.state();
      const Route& r = all[i];
      const Answer answer = r.method == "GET" ? app.get(r.path, caller.user)
                                              : app.post(r.path, caller.user, r.fields);
      const std::string where = fmt::format("{} {} as '{}'", r.method, r.path, caller.user);
      EXPECT_EQ(answer.status, caller.statuses[i]) << where;
      // 303 means two things: an accepted form for a user with a session, and the redirect to
      // /login for nobody. Only the first may change the store.
      if (answer.status != 303 || caller.user.empty()) {
        EXPECT_EQ(app.state(), before) << where << " changed something";
      } else {
        EXPECT_NE(app.state(), before) << where << " changed nothing";
      }
      if (caller.user.empty()) {
        EXPECT_EQ(answer.location, "/login") << where;
      }
    }
  }
}

TEST(SharingRoutes, PostsWithoutTheSessionsTokenOrFromAnotherSiteChangeNothing) {
  for (const Route& r : routes()) {
    if (r.method != "POST") continue;
    struct Case {
      const char* name;
      bool token;
      std::string headers;
    };
    // The last two cases carry Ada's valid token, so the header alone must cause the refusal. Ada
    // owns the budget, so her role cannot be the reason for the 403.
    const Case cases[] = {
        {"no token", false, ""},
        {"cross-site", true, "Sec-Fetch-Site: cross-site\r\n"},
        {"other origin", true, "Origin: http://evil.example\r\n"},
    };
    for (const Case& c : cases) {
      App app;
      const std::string before = app.state();
      EXPECT_EQ(app.post(r.path, "ada", r.fields, c.token, c.headers).status, 403)
          << r.path << ": " << c.name;
      EXPECT_EQ(app.state(), before) << r.path << ": " << c.name;
    }
    App app;  // another session's token
    const std::string before = app.state();
    Fields fields = r.fields;
    // Bob's token is genuine but belongs to his session. It is sent with Ada's cookie, and
    // withToken is false so that her own token is not added beside it.
    fields.insert(fields.begin(), {"form_token", app.forms.For(app.session("bob"))});
    EXPECT_EQ(app.post(r.path, "ada", fields, false).status, 403) << r.path << ": bob's token";
    EXPECT_EQ(app.state(), before);
  }
}

// The first two cases pass Ada's owner check on b1 but name a user who is no member there. On b2
// she is no member herself and must get 404, not the 403 that would reveal the budget.
TEST(SharingRoutes, IdentifiersOfAnotherBudgetAreRefused) {
  // Dan's membership named under Ada's budget, and Ada acting on Dan's budget.
  const Route cases[] = {
      {"POST", "/budgets/b1/members/dan/role", {{"role", "viewer"}, {"version", "1"}}},
      {"POST", "/budgets/b1/members/dan/remove", {}},
      {"POST", "/budgets/b2/members/dan/remove", {}},
      {"POST", "/budgets/b2/name", {{"name", "Mine"}, {"version", "1"}}},
      {"GET", "/budgets/nonexistent", {}},
  };
  for (const Route& r : cases) {
    App app;
    const std::string before = app.state();
    const Answer answer = r.method == "GET" ? app.get(r.path, "ada") : app.post(r.path, "ada", r.fields);
    EXPECT_EQ(answer.status, 404) << r.path;
    EXPECT_EQ(app.state(), before) << r.path;
  }
}

TEST(SharingRoutes, RefusedFormsComeBackWithTheirValuesAndAMessage) {
  struct Case {
    const char* name;
    Route route;
    int status;
    std::string shown;  // a piece of the page that must be there
  };
  // Ada sends each form with a valid token, so what is refused is its content or the store's
  // state. The stale rename sends version 0 against 1 and must return the typed name HTML-escaped;
  // "household" differs from the budget's name only in case, and that is enough to refuse the
  // delete.
  const Case cases[] = {
      {"empty name", {"POST", "/budgets/b1/name", {{"name", ""}, {"version", "1"}}}, 422,
       "Enter a name."},
      {"stale rename", {"POST", "/budgets/b1/name", {{"name", "Home & Co"}, {"version", "0"}}},
       409, "value=\"Home &amp; Co\""},
      {"unknown role", {"POST", "/budgets/b1/members/bob/role", {{"role", "admin"}, {"version", "1"}}},
       422, "Choose owner, editor or viewer."},
      {"last owner demoted", {"POST", "/budgets/b1/members/ada/role", {{"role", "editor"}, {"version", "1"}}},
       409, testing::FakeSharing::lastOwner},
      {"last owner leaves", {"POST", "/budgets/b1/leave", {}}, 409,
       testing::FakeSharing::lastOwner},
      {"wrong confirmation", {"POST", "/budgets/b1/delete", {{"confirm", "household"}}}, 422,
       "value=\"household\""},
  };
  for (const Case& c : cases) {
    App app;
    const std::string before = app.state();
    const Answer answer = app.post(c.route.path, "ada", c.route.fields);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_NE(answer.body.find(c.shown), std::string::npos) << c.name << "\n" << answer.body;
    EXPECT_EQ(app.state(), before) << c.name;
  }
}

TEST(SharingPage, ViewersSeeNoOwnerFormsAndOwnersSeeThem) {
  App app;
  const Answer owner = app.get("/budgets/b1", "ada");
  const Answer viewer = app.get("/budgets/b1", "cleo");
  // The forms are recognised by their action paths. Bob's row is used because an owner's own row
  // has no remove form.
  for (const char* form : {"/budgets/b1/name", "/budgets/b1/delete", "/members/bob/role",
                           "/members/bob/remove"}) {
    EXPECT_NE(owner.body.find(form), std::string::npos) << form;
    EXPECT_EQ(viewer.body.find(form), std::string::npos) << form;
  }
  for (const char* shown : {"Household", "Ada", "Bob", "Cleo", "Viewer", "Editor"}) {
    EXPECT_NE(viewer.body.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(viewer.body.find("<script"), std::string::npos);
}

// All three requests share one App, so Ada's removal is in the store when Bob asks again. A role
// remembered from his first request would still give 200.
TEST(SharingPage, RoleIsReadOnEveryRequest) {
  App app;
  EXPECT_EQ(app.get("/budgets/b1", "bob").status, 200);
  EXPECT_EQ(app.post("/budgets/b1/members/bob/remove", "ada").status, 303);
  EXPECT_EQ(app.get("/budgets/b1", "bob").status, 404);  // same cookie, no longer a member
}

TEST(SharingPage, ADatabaseWithoutTheTablesNamesTheCommand) {
  App app;
  // Set after the routes are mounted, so the missing tables are met while answering the request,
  // which must give 503 and not the 404 of an unknown budget.
  app.store.notMigrated = true;
  const Answer answer = app.get("/budgets/b1", "ada");
  EXPECT_EQ(answer.status, 503);
  EXPECT_NE(answer.body.find("bash deploy/migrate.sh"), std::string::npos);
}

}  // namespace
}  // namespace tallywise::http
