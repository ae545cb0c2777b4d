// Fuzz target: whole requests through the engine, on raw bytes.
//
// The input is what a client sends on one connection (one or more requests, pipelined); the
// engine parses, routes and answers it exactly as it does on a socket (ServeInMemory).
// The routes have the shapes of the application's: the real static tree, path parameters, form
// posts that set cookies and redirect to places built from their fields, cookie reads, a page
// rendered from request values, JSON, and the framework's own redirects (trailing slash,
// fixed paths). The access log goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/env.hpp"
#include "htmltemplate/template.hpp"
#include "http/data.hpp"
#include "http/pages.hpp"
#include "server/engine/context.hpp"
#include "server/engine/engine.hpp"
#include "web/embedded.hpp"

namespace {

using tallywise::server::Context;

const tallywise::htmltemplate::SourceFile kTemplates[] = {
    {"page.html",
     "{{define \"page\"}}<a href=\"/budget/{{.ID}}\" title=\"{{.Name}}\">{{.Name}}</a>"
     "<input value='{{.Name}}'>{{end}}"},
};

tallywise::server::Engine& engine() {
  static const auto templates = tallywise::htmltemplate::Set::Parse(kTemplates);
  static const std::unique_ptr<tallywise::server::Engine> instance = [] {
    if (!templates) {
      std::fprintf(stderr, "%s\n", templates.error().message.c_str());
      std::abort();
    }
    tallywise::server::SetMode(tallywise::server::Mode::kRelease);
    // The access log goes to standard output, which the fuzzer points at /dev/null below.
    auto e = tallywise::server::Engine::Default(tallywise::base::ProcessEnv());
    static const tallywise::http::TemplatePages pages(*templates);
    e->SetHTMLRenderer(&pages);
    e->StaticFS("/static", tallywise::http::StaticFilesOf(tallywise::web::Static()), "static");
    e->GET("/", "fuzz.index", [](Context& c) { c.Write("index"); });
    e->GET("/dashboard", "fuzz.dashboard", [](Context& c) {
      auto cookie = c.Cookie("authentication");
      if (!cookie) return c.Redirect(307, "/login");
      const tallywise::Budget budget{.ID = *cookie, .Name = std::string(c.Header("X-Name")), .LastModification = {}};
      c.HTML(200, "page", tallywise::htmltemplate::Value::Of(budget));
    });
    e->GET("/budget/:budgetid", "fuzz.budget", [](Context& c) {
      const tallywise::Budget budget{.ID = std::string(c.Param("budgetid")), .Name = std::string(c.RawQuery()), .LastModification = {}};
      c.HTML(200, "page", tallywise::htmltemplate::Value::Of(budget));
    });
    e->GET("/budgets/:budgetid", "fuzz.budgets", [](Context& c) { c.Write(c.Param("budgetid")); });
    e->GET("/json", "fuzz.json", [](Context& c) {
      c.JSON(200, boost::json::object{{"q", c.RawQuery()}, {"ua", c.Header("User-Agent")}});
    });
    e->GET("/redirect", "fuzz.redirect", [](Context& c) { c.Redirect(302, c.RawQuery()); });
    const auto api = e->Group("/api/v1");
    const auto user = api.Group("/user");
    user.GET("/login", "fuzz.loginRedirect", [](Context& c) { c.Redirect(308, "/login"); });
    user.GET("/logout", "fuzz.logout", [](Context& c) {
      c.SetCookie("authentication", "", -1, "/", true);
      c.Redirect(307, "/");
    });
    user.POST("/login", "fuzz.loginPost", [](Context& c) {
      const auto username = c.PostForm("username");
      const auto password = c.PostForm("password");
      if (!username || !password) return c.AbortWithError(400, tallywise::Error{"missing"});
      c.SetCookie("authentication", *username, 259200, "/", true);
      c.JSON(200, boost::json::object{{"token", *password}});
    });
    api.POST("/budget/new", "fuzz.newBudget", [](Context& c) {
      const auto name = c.PostForm("name");
      if (!name) return c.AbortWithStatus(400);
      c.Redirect(302, "/budget/" + std::string(*name));
    });
    return e;
  }();
  return *instance;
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
  (void)engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out;
  engine().ServeInMemory(std::string_view(reinterpret_cast<const char*>(data), size), out);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find("HEAD") == std::string_view::npos && !WellFramed(out)) {
    std::fprintf(stderr, "answers not framed as they say:\n%s\n", out.c_str());
    std::abort();
  }
  return 0;
}
