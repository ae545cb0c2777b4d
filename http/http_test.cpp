/*
 * Drives the handlers through raw HTTP text and compares each answer with one expected line. A
 * case builds a new App, arranges its fakes and sends a request with get or post. serve runs the
 * request through the engine while capturing standard output, parse turns the raw answer and the
 * log into an Answer, and render flattens that into the string the case table holds. Afterwards
 * the tests read the fakes' call counts or stored data to see how far the handler got. Cases that
 * need Ada store her before arranging a failure, because ada() uses the same fakes.
 */
#include "http/http.hpp"

#include <cctype>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/routes.hpp"
#include "server/engine/engine.hpp"
#include "tests/support/fake_auth.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/templates.hpp"

// The handlers in process: the routes that Mount registers, on a real engine served in memory,
// over fake storage, tokens and passwords. These reach what the black-box tests cannot: one
// step of a handler failing while the steps before it succeed.
namespace tallywise::http {
namespace {

using Op = testing::FakeModel::Op;

// One answer as a client reads it, with the error lines that its request added to the access
// log.
struct Answer {
  int status = 0;
  std::vector<std::string> setCookies;
  std::string location;
  std::string body;
  std::vector<std::string> errors;
};

// The values of header `name` in `head` (the lines after the status line, each ending in CRLF).
std::vector<std::string> headerValues(std::string_view head, std::string_view name) {
  std::vector<std::string> values;
  // The leading CRLF ties the match to the start of a line, so "Location" is not found inside
  // "Content-Location". The status line at the top of `head` supplies that CRLF for the first
  // header. The name must be in the letter case the server writes.
  const std::string key = "\r\n" + std::string(name) + ": ";
  // The CRLF that ends one value also begins the next possible match, so the search resumes right
  // after `at`. Repeated headers such as Set-Cookie come out in order.
  for (std::size_t at = head.find(key); at != std::string_view::npos;
       at = head.find(key, at + 1)) {
    const std::size_t start = at + key.size();
    values.emplace_back(head.substr(start, head.find("\r\n", start) - start));
  }
  return values;
}

// The body of one answer framed by Content-Length or chunked.
std::string bodyOf(std::string_view head, std::string_view rest) {
  // Without chunking the rest is taken whole: one request gives one answer, so nothing follows the
  // body.
  if (headerValues(head, "Transfer-Encoding") != std::vector<std::string>{"chunked"}) {
    return std::string(rest);
  }
  std::string body;
  for (;;) {
    // For "5\r\nhello\r\n0\r\n\r\n", `line` is 1 and `size` is 5: five bytes are taken from index
    // 3, then 1 + 2 + 5 + 2 = 10 bytes are dropped. That leaves the zero-size chunk, which ends
    // the loop.
    const std::size_t line = rest.find("\r\n");
    std::size_t size = 0;
    if (line == std::string_view::npos ||
        std::sscanf(std::string(rest.substr(0, line)).c_str(), "%zx", &size) != 1) {
      ADD_FAILURE() << "bad chunk: " << rest;
      return body;
    }
    if (size == 0) return body;
    body.append(rest.substr(line + 2, size));
    rest.remove_prefix(line + 2 + size + 2);
  }
}

// A malformed answer is recorded as a test failure and returned with status 0, so the caller's
// comparison still runs and shows it too.
Answer parse(std::string_view raw, std::string_view log) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string_view::npos) {
    ADD_FAILURE() << "not an answer: " << raw;
    return answer;
  }
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
  answer.status = std::stoi(std::string(raw.substr(9, 3)));
  // Cutting at end + 2 keeps the CRLF of the last header line, so each line ends as headerValues
  // expects; the body starts at end + 4, past the blank line.
  const std::string_view head = raw.substr(0, end + 2);
  answer.setCookies = headerValues(head, "Set-Cookie");
  if (auto location = headerValues(head, "Location"); !location.empty()) {
    answer.location = location.front();
  }
  answer.body = bodyOf(head, raw.substr(end + 4));
  for (std::size_t at = 0; at < log.size();) {
    std::size_t next = log.find('\n', at);
    // A last line without a newline runs to the end of the log; `at` then passes log.size() and
    // the loop stops.
    if (next == std::string_view::npos) next = log.size();
    const std::string_view line = log.substr(at, next - at);
    // Other log lines are dropped, so the expected strings do not depend on them.
    if (line.starts_with("Error #")) answer.errors.emplace_back(line);
    at = next + 1;
  }
  return answer;
}

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Percent-encodes everything but letters and digits, as a form body may.
std::string formEncode(Fields fields) {
  std::string body;
  for (auto [name, value] : fields) {
    if (!body.empty()) body += '&';
    // Names go in unencoded, so callers must pass names that need no escaping.
    body += name;
    body += '=';
    for (const char ch : value) {
      const auto byte = static_cast<unsigned char>(ch);
      if (std::isalnum(byte)) {
        body += ch;
      } else {
        body += fmt::format("%{:02X}", byte);
      }
    }
  }
  return body;
}

// The page templates as start-up parses them, and their renderer.
const TemplatePages& pages() {
  // Built on the first call and then shared by every App, so the templates are not prepared again
  // for each case.
  static const TemplatePages renderer(testing::Templates());
  return renderer;
}

// The fixture: the application with fake services, mounted on an engine served in memory.
// Made anew for every case; the services are public so that a case can arrange and inspect them.
struct App {
  // The order of these members matters: the handler refers to the three fakes, and the engine's
  // initializer mounts the handler. Members are built in this order and destroyed in reverse, so
  // each one outlives what uses it.
  testing::FakeModel model;
  testing::FakeTokens tokens;
  testing::FakePasswords passwords;
  Handler handler{model, tokens, passwords};
  std::unique_ptr<server::Engine> engine = [this] {
    server::SetMode(server::Mode::kRelease);  // no debug lines; the access log still runs
    auto made = server::Engine::Default();
    Mount(*made, handler, pages());
    return made;
  }();

  // Stores Ada, whose password is "pw", with the budgets `names`, and returns her session
  // cookie.
  std::string ada(std::initializer_list<std::string_view> names = {}) {
    // The ID starts empty and CreateUser fills it in ("user-1" for the first user); the budgets
    // and the token below depend on it. The password is stored in the form the fake hash gives
    // "pw".
    tallywise::User user{.ID = "", .Email = "ada@example.org", .Password = "hashed:pw",
                         .Name = "Ada", .Budgets = {}};
    if (!model.CreateUser(user)) ADD_FAILURE() << "storing Ada failed";
    for (std::string_view name : names) {
      if (!model.NewBudget(name, user.ID)) ADD_FAILURE() << "storing a budget failed";
    }
    auto token = tokens.CreateToken(user);
    if (!token) ADD_FAILURE() << token.error().message;
    // After a failed token creation the session is empty, which get and post send as no cookie at
    // all.
    return token.value_or("");
  }

  // The cookie line brings its own CRLF or is empty, so the final CRLF is the blank line that ends
  // the head in both cases.
  Answer get(std::string_view path, std::string_view session = "") {
    return serve(fmt::format("GET {} HTTP/1.1\r\nHost: localhost:1323\r\n{}\r\n", path,
                             cookieLine(session)));
  }

  // Content-Length counts the encoded body, not the field values. No Origin or Sec-Fetch-Site
  // header is sent, and the handlers' cross-site check lets such a post through.
  Answer post(std::string_view path, Fields fields, std::string_view session = "") {
    const std::string body = formEncode(fields);
    return serve(fmt::format(
        "POST {} HTTP/1.1\r\nHost: localhost:1323\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n{}\r\n{}",
        path, body.size(), cookieLine(session), body));
  }

 private:
  static std::string cookieLine(std::string_view session) {
    return session.empty() ? "" : fmt::format("Cookie: {}={}\r\n", kSessionCookie, session);
  }

  // Serves one request and collects the access-log lines it writes on standard output.
  Answer serve(const std::string& request) {
    // The capture surrounds just this one request, so the log passed to parse holds no lines of an
    // earlier one.
    std::string out;
    ::testing::internal::CaptureStdout();
    engine->ServeInMemory(request, out);
    const std::string log = ::testing::internal::GetCapturedStdout();
    return parse(out, log);
  }
};

// The answer in one line: status, cookies set, location, body (when short), logged errors.
std::string render(const Answer& answer) {
  // Empty parts are left out, so an expected "401 | Error #01: ..." also states that no cookie,
  // redirect or body was sent.
  std::string text = std::to_string(answer.status);
  for (const std::string& cookie : answer.setCookies) text += " | Set-Cookie: " + cookie;
  if (!answer.location.empty()) text += " | Location: " + answer.location;
  if (!answer.body.empty()) {
    // Bodies over 80 bytes shrink to a marker, which keeps the template text out of the case
    // tables; short ones such as the login JSON are compared in full.
    text += answer.body.size() <= 80 ? " | " + answer.body : " | <page>";
  }
  for (const std::string& error : answer.errors) text += " | " + error;
  return text;
}

// The stored users in one line.
std::string renderUsers(const testing::FakeModel& model) {
  // An empty result means that no user is stored.
  std::string text;
  for (const tallywise::User& user : model.users) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{} {} {} {}", user.ID, user.Email, user.Name, user.Password);
  }
  return text;
}

// The new-budget tile has the same class as the budgets, so a page listing two budgets counts 3,
// and an answer without a page counts 0.
int tiles(const Answer& answer) {
  int count = 0;
  for (std::size_t at = answer.body.find("class=\"budget-item\""); at != std::string::npos;
       at = answer.body.find("class=\"budget-item\"", at + 1)) {
    ++count;
  }
  return count;
}

// The expected answers spell this text out, so a change here must be made there too.
const char kStorageDown[] = "pg: connection refused";

// `inserts` counts attempts, not stored users: a failed insert expects one call and no user, while
// a failed hash expects no call. On success registerPost writes nothing, hence the bare "200".
TEST(Handlers, RegistrationAtEachStep) {
  const struct Case {
    const char* name;
    std::function<void(App&)> arrange;
    std::string answer;
    std::string users;
    int inserts;
  } cases[] = {
      {"a free address is stored with the hash", [](App&) {}, "200",
       "user-1 ada@example.org Ada hashed:pw", 1},
      {"a failed lookup counts as a free address",
       [](App& app) { app.model.FailWith(Op::kUserByUsername, kStorageDown); }, "200",
       "user-1 ada@example.org Ada hashed:pw", 1},
      {"a failed hash stores nothing",
       [](App& app) { app.passwords.hashFailure = "bcrypt: password contains a NUL byte"; },
       "401 | Error #01: bcrypt: password contains a NUL byte", "", 0},
      {"a failed insert is the server's fault",
       [](App& app) { app.model.FailWith(Op::kCreateUser, kStorageDown); },
       "500 | Error #01: pg: connection refused", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    c.arrange(app);
    const Answer answer = app.post(
        "/api/v1/user/register",
        {{"email", "ada@example.org"}, {"password", "pw"}, {"name", "Ada"}});
    EXPECT_EQ(render(answer), c.answer);
    EXPECT_EQ(renderUsers(app.model), c.users);
    // The lookup comes before hashing and storing, so it runs once whichever later step fails.
    EXPECT_EQ(app.model.Calls(Op::kUserByUsername), 1);
    EXPECT_EQ(app.model.Calls(Op::kCreateUser), c.inserts);
  }
}

// The failing cases also show that no cookie is set, since loginPost sets it only once a token
// exists.
TEST(Handlers, LoginAtEachStep) {
  const struct Case {
    const char* name;
    std::function<void(App&)> arrange;
    std::string answer;
  } cases[] = {
      {"the right password gets a session", [](App&) {},
       "200 | Set-Cookie: authentication=token-for-user-1; Path=/; Max-Age=259200; HttpOnly | "
       "{\"token\":\"token-for-user-1\"}"},
      {"a failed lookup is a failed login",
       [](App& app) { app.model.FailWith(Op::kUserByUsername, kStorageDown); },
       "401 | Error #01: pg: connection refused"},
      {"a failed token creation sets no cookie",
       [](App& app) { app.tokens.createFailure = "jwt: signing key unavailable"; },
       "401 | Error #01: jwt: signing key unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    (void)app.ada();
    // ada() creates a token as well, so a createFailure arranged earlier would already fail there
    // instead of in the login.
    c.arrange(app);
    const Answer answer =
        app.post("/api/v1/user/login", {{"username", "ada@example.org"}, {"password", "pw"}});
    EXPECT_EQ(render(answer), c.answer);
  }
}

// Ada has two budgets: a full listing gives 3 tiles, a failed listing 1 and an error answer 0. The
// dashboard expects no budget lookup because it passes no budget to its template data; each budget
// page expects exactly one, even when the lookup fails.
TEST(Handlers, BudgetPagesAtEachStep) {
  const struct Case {
    const char* name;
    std::string path;
    std::function<void(App&)> arrange;
    std::string answer;
    int tiles;  // the budgets listed and the new-budget tile
    int budgetLookups;
  } cases[] = {
      {"the dashboard lists the budgets", "/dashboard", [](App&) {}, "200 | <page>", 3, 0},
      {"a failed listing leaves only the new-budget tile, unlogged", "/dashboard",
       [](App& app) { app.model.FailWith(Op::kBudgetsForUser, kStorageDown); }, "200 | <page>",
       1, 0},
      {"a budget page of the caller", "/budget/budget-2", [](App&) {}, "200 | <page>", 3, 1},
      {"the tiles' address of a budget page", "/budgets/budget-1", [](App&) {}, "200 | <page>",
       3, 1},
      {"a failed budget lookup is answered like an unknown budget", "/budget/budget-1",
       [](App& app) { app.model.FailWith(Op::kBudgetOfUser, kStorageDown); },
       "401 | Error #01: pg: connection refused", 0, 1},
      {"a failed listing still opens the budget page", "/budget/budget-1",
       [](App& app) { app.model.FailWith(Op::kBudgetsForUser, kStorageDown); }, "200 | <page>",
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    const std::string session = app.ada({"Rent", "Holidays"});
    c.arrange(app);
    const Answer answer = app.get(c.path, session);
    EXPECT_EQ(render(answer), c.answer);
    EXPECT_EQ(tiles(answer), c.tiles);
    EXPECT_EQ(app.model.Calls(Op::kBudgetOfUser), c.budgetLookups);
    // Only a full listing contains both budgets. The links lead to /budgets/ even on a page opened
    // under /budget/.
    if (c.tiles == 3) {
      EXPECT_NE(answer.body.find("<a href=\"/budgets/budget-2\">Holidays</a>"), std::string::npos);
    }
  }
}

// `stored` includes the "Rent" budget from the setup: 2 after a success, 1 after a failed insert,
// and the unchanged maximum when the user is already full.
TEST(Handlers, NewBudgetAtEachStep) {
  const struct Case {
    const char* name;
    std::function<void(App&)> arrange;
    std::string answer;
    std::size_t stored;  // Ada's budgets afterwards
  } cases[] = {
      {"the budget is stored for the caller", [](App&) {}, "200", 2},
      {"a failed insert is the server's fault",
       [](App& app) { app.model.FailWith(Op::kNewBudget, kStorageDown); },
       "500 | Error #01: pg: connection refused", 1},
      {"a user holding the most budgets is refused like a field past its bound",
       [](App& app) { app.model.budgets["user-1"].resize(kMaxBudgetsPerUser, {"b", "Rent", {}}); },
       "413 | Error #01: user user-1 has 1000 budgets; 1000 is the most allowed", kMaxBudgetsPerUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    const std::string session = app.ada({"Rent"});
    c.arrange(app);
    // The spaces and the ampersand show that a value survives form encoding and parsing; a bare
    // '&' would end the field after "Holidays ".
    const Answer answer = app.post("/api/v1/budget/new", {{"name", "Holidays & more"}}, session);
    EXPECT_EQ(render(answer), c.answer);
    const std::vector<tallywise::Budget>& budgets = app.model.budgets["user-1"];
    // ASSERT leaves the test on a wrong size, so back() below is not reached with an empty list.
    ASSERT_EQ(budgets.size(), c.stored);
    // The full list was padded with budgets named "Rent", so finding that name last shows that
    // nothing was appended.
    EXPECT_EQ(budgets.back().Name, c.stored == 2 ? "Holidays & more" : "Rent");
  }
}

// When the ping fails, healthz attaches the storage error for the log and then writes its own
// fixed text, so the expected body does not contain the storage message.
TEST(Handlers, HealthCheckAsksStorage) {
  const struct Case {
    const char* name;
    std::function<void(App&)> arrange;
    std::string answer;
  } cases[] = {
      {"storage answers", [](App&) {}, "200 | ok\n"},
      {"storage is down", [](App& app) { app.model.FailWith(Op::kPing, kStorageDown); },
       "503 | database unavailable\n | Error #01: pg: connection refused"},
  };
  for (const Case& c : cases) {
    App app;
    c.arrange(app);
    EXPECT_EQ(render(app.get("/healthz")), c.answer) << c.name;
    EXPECT_EQ(app.model.Calls(Op::kPing), 1) << c.name;
    // Nothing else is asked of storage, and no session is needed or set.
    EXPECT_EQ(app.model.Calls(Op::kUser) + app.model.Calls(Op::kBudgetsForUser), 0) << c.name;
  }
}

}  // namespace
}  // namespace tallywise::http
