#include "http/routes.hpp"

#include "http/sharing.hpp"
#include "http/templates.hpp"
#include "server/base/panic.hpp"
#include "web/embedded.hpp"

namespace tallywise::http {
namespace {

// The route table: path, the name the debug listing shows, the handler.
void registerRoutes(server::Engine& engine, Handler& h) {
  engine.GET("/", "http.Handler.index", [&h](server::Context& c) { h.index(c); });
  engine.GET("/login", "http.Handler.login", [&h](server::Context& c) { h.login(c); });
  engine.GET("/register", "http.Handler.register", [&h](server::Context& c) { h.register_(c); });
  engine.GET("/dashboard", "http.Handler.dashboard", [&h](server::Context& c) { h.dashboard(c); });
  engine.GET("/budget/:budgetid", "http.Handler.budget", [&h](server::Context& c) { h.budget(c); });
  // The dashboard's tiles link here: the budget's own page when sharing is wired up.
  if (h.Sharing == nullptr) {
    engine.GET("/budgets/:budgetid", "http.Handler.budget",
               [&h](server::Context& c) { h.budget(c); });
  } else {
    SharingHandler& s = *h.Sharing;
    engine.GET("/budgets/:budgetid", "http.SharingHandler.budgetPage",
               [&s](server::Context& c) { s.budgetPage(c); });
    engine.GET("/budgets/:budgetid/activity", "http.SharingHandler.activity",
               [&s](server::Context& c) { s.activity(c); });
    engine.POST("/budgets/:budgetid/name", "http.SharingHandler.rename",
                [&s](server::Context& c) { s.rename(c); });
    engine.POST("/budgets/:budgetid/members/:userid/role", "http.SharingHandler.setRole",
                [&s](server::Context& c) { s.setRole(c); });
    engine.POST("/budgets/:budgetid/members/:userid/remove", "http.SharingHandler.removeMember",
                [&s](server::Context& c) { s.removeMember(c); });
    engine.POST("/budgets/:budgetid/leave", "http.SharingHandler.leave",
                [&s](server::Context& c) { s.leave(c); });
    engine.POST("/budgets/:budgetid/delete", "http.SharingHandler.deleteBudget",
                [&s](server::Context& c) { s.deleteBudget(c); });
    if (h.Invites != nullptr) {
      InviteHandler& i = *h.Invites;
      engine.POST("/budgets/:budgetid/invites", "http.InviteHandler.create",
                  [&i](server::Context& c) { i.create(c); });
      engine.GET("/budgets/:budgetid/invite-link", "http.InviteHandler.link",
                 [&i](server::Context& c) { i.link(c); });
      engine.POST("/budgets/:budgetid/invites/:inviteid/revoke", "http.InviteHandler.revoke",
                  [&i](server::Context& c) { i.revoke(c); });
      engine.GET("/invites/:token", "http.InviteHandler.show",
                 [&i](server::Context& c) { i.show(c); });
      engine.POST("/invites/:token/accept", "http.InviteHandler.accept",
                  [&i](server::Context& c) { i.accept(c); });
      engine.POST("/invites/:token/login", "http.InviteHandler.login",
                  [&i](server::Context& c) { i.login(c); });
      engine.POST("/invites/:token/register", "http.InviteHandler.register",
                  [&i](server::Context& c) { i.register_(c); });
    }
    if (h.Account != nullptr) {
      AccountHandler& a = *h.Account;
      engine.GET("/account", "http.AccountHandler.page", [&a](server::Context& c) { a.page(c); });
      engine.POST("/account/name", "http.AccountHandler.rename",
                  [&a](server::Context& c) { a.rename(c); });
      engine.POST("/account/password", "http.AccountHandler.password",
                  [&a](server::Context& c) { a.password(c); });
      engine.POST("/account/signout", "http.AccountHandler.signOut",
                  [&a](server::Context& c) { a.signOut(c); });
      engine.POST("/account/delete", "http.AccountHandler.remove",
                  [&a](server::Context& c) { a.remove(c); });
    }
  }

  const server::RouterGroup api = engine.Group("/api/v1");
  const server::RouterGroup user = api.Group("/user");
  user.GET("/logout", "http.logout", logout);
  user.GET("/login", "http.loginRedirect", [](server::Context& c) { c.Redirect(308, "/login"); });
  user.POST("/login", "http.Handler.loginPost", [&h](server::Context& c) { h.loginPost(c); });
  user.POST("/register", "http.Handler.registerPost",
            [&h](server::Context& c) { h.registerPost(c); });
  const server::RouterGroup budgets = api.Group("/budget");
  budgets.POST("/new", "http.Handler.newBudget", [&h](server::Context& c) { h.newBudget(c); });

  // Not a page: the health check of the front, HAProxy-style checks and monitoring. Last, so
  // that the routes above keep their order in the debug listing.
  engine.GET("/healthz", "http.Handler.healthz", [&h](server::Context& c) { h.healthz(c); });
}

}  // namespace

void Mount(server::Engine& engine, Handler& handler, const TemplatePages& pages) {
  engine.SetHTMLRenderer(&pages);

  if (web::Static().empty()) server::Panic("couldn't open static files");
  engine.StaticFS("/static", StaticFilesOf(web::Static()), "static");

  registerRoutes(engine, handler);

  // The two page scripts, from the program itself: pages work without internet access and no
  // visit is announced to a third party. Mounted last, so that the routes above keep their
  // places in the debug listing. The file handling (types, ranges, HEAD) is the static tree's.
  if (web::Vendor().empty()) server::Panic("couldn't open the page scripts");
  engine.StaticFS("/vendor", StaticFilesOf(web::Vendor()), "vendor");
}

Status Handler::Serve(const base::Env& env) {
  auto engine = server::Engine::Default(env);

  auto templates = ParseTemplates();
  if (!templates) server::Panic(templates.error().message);

  const TemplatePages pages(*templates);
  Mount(*engine, *this, pages);

  // Run reports its own failure on standard error.
  return engine->Run(":1323");
}

}  // namespace tallywise::http
