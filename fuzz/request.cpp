// Fuzz target: whole requests through the application, on raw bytes.
//
// The input is what a client sends on one connection (one or more requests, pipelined); the
// engine parses, routes and answers it exactly as it does on a socket (ServeInMemory), with the
// application's own route table (http::Mount): the real handlers, the session check, the
// cross-site check, the page templates and the static tree, over the in-memory storage, tokens
// and passwords of tests/support. Every input starts from the same stored state: Ada
// (ada@example.org, password "pw") with two budgets, "budget-1" and "budget-2", and a session
// whose cookie value is "token-for-user-1". The access log goes to /dev/null.
//
// Checked on every input: the answers are framed as they say, and a request marked as sent by
// another site's page stores nothing and looks nobody up.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/pages.hpp"
#include "http/routes.hpp"
#include "server/engine/engine.hpp"
#include "tests/support/fake_auth.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/templates.hpp"

namespace {

using Op = tallywise::testing::FakeModel::Op;

// The application as start-up wires it, with the fakes in place of its services.
struct App {
  tallywise::testing::FakeModel model;
  tallywise::testing::FakeTokens tokens;
  tallywise::testing::FakePasswords passwords;
  tallywise::http::Handler handler{model, tokens, passwords};
  const tallywise::http::TemplatePages pages{tallywise::testing::Templates()};
  std::unique_ptr<tallywise::server::Engine> engine = [this] {
    tallywise::server::SetMode(tallywise::server::Mode::kRelease);
    auto made = tallywise::server::Engine::Default();
    tallywise::http::Mount(*made, handler, pages);
    return made;
  }();

  // Back to the stored state of the file comment, whatever the last input stored.
  void Reset() {
    model.users.assign({tallywise::User{.ID = "user-1", .Email = "ada@example.org",
                                        .Password = "hashed:pw", .Name = "Ada", .Budgets = {}}});
    model.budgets.clear();
    model.budgets["user-1"] = {tallywise::Budget{"budget-1", "Rent", {}},
                               tallywise::Budget{"budget-2", "Caf\xc3\xa9 <b>&amp;", {}}};
    tokens.Forget();
    (void)tokens.CreateToken(model.users.front());
  }
};

App& app() {
  static App instance;
  return instance;
}

// Whether `in` is one request (one protocol version) whose only Sec-Fetch-Site header, in its
// header block, says "cross-site": the browser's mark of a request made by another site's page.
bool OneCrossSiteRequest(std::string_view in) {
  std::size_t versions = 0;
  for (std::size_t at = in.find("HTTP/"); at != std::string_view::npos;
       at = in.find("HTTP/", at + 1)) {
    ++versions;
  }
  if (versions != 1) return false;
  std::string lowered(in);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t mark = lowered.find("sec-fetch-site");
  if (mark == std::string::npos || lowered.find("sec-fetch-site", mark + 1) != std::string::npos) {
    return false;
  }
  constexpr std::string_view kHeader = "\r\nSec-Fetch-Site: cross-site\r\n";
  return mark >= 2 && in.substr(mark - 2, kHeader.size()) == kHeader &&
         mark < in.find("\r\n\r\n");
}

// The value of header `name` in the header block `head` (names as the engine writes them).
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = head.substr(at + key.size());
  return rest.substr(0, rest.find("\r\n"));
}

// Whether `out` is a sequence of whole answers, each body exactly as long as its framing says
// (Content-Length, chunked, or up to the end of the connection for the last one), so that a
// client never reads one answer's bytes as the start of the next. Answers to HEAD carry no
// body whatever their headers say, so inputs naming HEAD are not checked.
bool WellFramed(std::string_view out) {
  while (!out.empty()) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || !out.starts_with("HTTP/1.") || out.size() < 12) {
      return false;
    }
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    const std::string_view code = head.substr(9, 3);
    if (code[0] == '1') continue;  // an interim answer (100 Continue)
    if (code == "204" || code == "304") continue;
    if (auto length = HeaderValue(head, "Content-Length")) {
      std::size_t n = 0;
      const auto parsed = std::from_chars(length->data(), length->data() + length->size(), n);
      if (parsed.ec != std::errc() || parsed.ptr != length->data() + length->size()) return false;
      if (out.size() < n) return false;
      out.remove_prefix(n);
    } else if (HeaderValue(head, "Transfer-Encoding") == "chunked") {
      for (;;) {
        const std::size_t line = out.find("\r\n");
        if (line == std::string_view::npos) return false;
        std::size_t n = 0;
        const auto parsed = std::from_chars(out.data(), out.data() + line, n, 16);
        if (parsed.ec != std::errc() || out.size() < line + 2 + n + 2) return false;
        out.remove_prefix(line + 2 + n);
        if (!out.starts_with("\r\n")) return false;
        out.remove_prefix(2);
        if (n == 0) break;
      }
    } else {
      return true;  // the body runs to the end of the connection
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  (void)app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  App& a = app();
  a.Reset();
  const int writes = a.model.Calls(Op::kCreateUser) + a.model.Calls(Op::kNewBudget) +
                     a.model.Calls(Op::kUserByUsername);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  a.engine->ServeInMemory(in, out);
  if (in.find("HEAD") == std::string_view::npos && !WellFramed(out)) {
    std::fprintf(stderr, "answers not framed as they say:\n%s\n", out.c_str());
    std::abort();
  }
  if (OneCrossSiteRequest(in) && a.model.Calls(Op::kCreateUser) + a.model.Calls(Op::kNewBudget) +
                                         a.model.Calls(Op::kUserByUsername) !=
                                     writes) {
    std::fprintf(stderr, "a cross-site request reached storage:\n%s\n", out.c_str());
    std::abort();
  }
  return 0;
}
