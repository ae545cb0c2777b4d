// Fuzz target: whole requests through the engine, on raw bytes.
//
// The input is what a client sends on one connection (one or more requests, pipelined); the
// engine parses, routes and answers it exactly as it does on a socket (ServeForBenchmark).
// The routes have the shapes of the application's: the real static tree, path parameters, form
// posts that set cookies and redirect to places built from their fields, cookie reads, a page
// rendered from request values, JSON, and the framework's own redirects (trailing slash,
// fixed paths). The access log goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "htmltemplate/template.hpp"
#include "http/data.hpp"
#include "server/context.hpp"
#include "server/engine.hpp"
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
    auto e = tallywise::server::Engine::Default();
    e->SetHTMLTemplate(&*templates);
    e->StaticFS("/static", tallywise::web::Static(), "static");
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  (void)engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out;
  engine().ServeForBenchmark(std::string_view(reinterpret_cast<const char*>(data), size), out);
  // Every answer starts with a status line.
  if (!out.empty() && !out.starts_with("HTTP/1.")) {
    std::fprintf(stderr, "answer without a status line:\n%s\n", out.c_str());
    std::abort();
  }
  return 0;
}
