/*
 * Checks Router and Params through tables of routes and lookups. The RouterTable fixture registers
 * kRoutes in order, and Render turns a lookup into text, so that one string comparison covers the
 * route, its parameters and the redirect flag. The tests on a bare Router cover registration: what
 * Add refuses, with which message, and that a refusal leaves earlier routes working. The last test
 * fills and empties Params by itself.
 */
#include "server/routing/router.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

struct Route {
  const char* method;
  const char* path;
};

// The application's route table, plus a few routes that exercise precedence and backtracking.
const std::vector<Route> kRoutes = {
    {"GET", "/static/*filepath"},
    {"HEAD", "/static/*filepath"},
    {"GET", "/"},
    {"GET", "/login"},
    {"GET", "/register"},
    {"GET", "/dashboard"},
    {"GET", "/budget/:budgetid"},
    {"GET", "/api/v1/user/logout"},
    {"GET", "/api/v1/user/login"},
    {"POST", "/api/v1/user/login"},
    {"POST", "/api/v1/user/register"},
    {"POST", "/api/v1/budget/new"},
    {"GET", "/user/:id"},
    {"GET", "/user/new"},
    {"GET", "/user/:id/edit"},
    {"GET", "/files/:dir/*rest"},
    {"GET", "/a/b/c"},
    {"GET", "/a/:x/d"},
    {"GET", "/dir/"},
};

// Renders a lookup as one line: "<route index> k=v ..." or "- tsr" / "- none".
std::string Render(const Router& router, const char* method, const char* path) {
  // A hit gives the registered path and then its parameters, a miss the bare word tsr or none.
  // Looking up /user/7/edit gives "/user/:id/edit id=7".
  Params params;
  Router::Match m = router.Find(method, path, params);
  if (m.handle < 0) {
    // A miss has to leave no parameters behind, even where one fits part of the path: in /a/b/e,
    // :x could take b, but no route goes on with e.
    EXPECT_EQ(params.size(), 0);
    return m.trailingSlashRedirect ? "tsr" : "none";
  }
  // The handle serves as an index into kRoutes, which holds only for a router filled by SetUp.
  std::string out = kRoutes[m.handle].path;
  for (const Param& p : params) out += " " + std::string(p.key) + "=" + std::string(p.value);
  return out;
}

class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list order is also the insertion order: /user/:id goes in before /user/new, yet the
    // static route must win a lookup.
    for (int i = 0; i < static_cast<int>(kRoutes.size()); ++i) {
      auto s = router.Add(kRoutes[i].method, kRoutes[i].path, i);
      // A fatal failure in SetUp makes gtest skip the test body, so no lookup runs against a
      // half-filled table.
      ASSERT_TRUE(s) << kRoutes[i].path << ": " << s.error().message;
    }
  }
  Router router;
};

// Where several routes fit, a static segment is preferred, but that choice is undone if the rest
// does not fit: /a/b/d shares the b of /a/b/c, finds no d there and ends at /a/:x/d with x=b. A
// redirect is reported when adding or removing one final slash gives a match, so /dashboard/ is
// tsr and /dashboard// is none. A parameter needs at least one byte, so /budget/ is none, while a
// catch-all accepts the single slash of /static/.
TEST_F(RouterTable, FindsRoutesParamsAndRedirects) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      // static routes
      {"GET", "/", "/"},
      {"GET", "/login", "/login"},
      {"GET", "/dashboard", "/dashboard"},
      {"POST", "/api/v1/user/login", "/api/v1/user/login"},
      {"GET", "/api/v1/user/login", "/api/v1/user/login"},
      {"GET", "/api/v1/user/logout", "/api/v1/user/logout"},
      {"GET", "/api/v1/user/log", "none"},
      {"GET", "/loginx", "none"},
      // methods are separate trees; another method is an unknown path
      {"HEAD", "/", "none"},
      {"POST", "/login", "none"},
      {"GET", "/api/v1/budget/new", "none"},
      {"PUT", "/login", "none"},
      // one non-empty segment
      {"GET", "/budget/01HX", "/budget/:budgetid budgetid=01HX"},
      {"GET", "/budget/a%2Fb", "/budget/:budgetid budgetid=a%2Fb"},
      {"GET", "/budget/", "none"},
      {"GET", "/budget", "none"},
      {"GET", "/budget/x/", "tsr"},
      {"GET", "/budget/x/y", "none"},
      {"GET", "/budget//", "none"},
      // catch-all: the rest from its slash on
      {"GET", "/static/", "/static/*filepath filepath=/"},
      {"GET", "/static/css/site.css", "/static/*filepath filepath=/css/site.css"},
      {"GET", "/static//x/../y", "/static/*filepath filepath=//x/../y"},
      {"HEAD", "/static/a", "/static/*filepath filepath=/a"},
      {"GET", "/static", "tsr"},
      {"GET", "/staticx", "none"},
      {"POST", "/static/a", "none"},
      // trailing-slash variants
      {"GET", "/dashboard/", "tsr"},
      {"POST", "/api/v1/user/login/", "tsr"},
      {"GET", "/dir", "tsr"},
      {"GET", "/dir/", "/dir/"},
      {"GET", "/dashboard//", "none"},
      {"GET", "/login/x", "none"},
      // static beats a parameter at the same place; a failed static branch falls back
      {"GET", "/user/new", "/user/new"},
      {"GET", "/user/newer", "/user/:id id=newer"},
      {"GET", "/user/ne", "/user/:id id=ne"},
      {"GET", "/user/new/edit", "/user/:id/edit id=new"},
      {"GET", "/user/7/edit", "/user/:id/edit id=7"},
      {"GET", "/user/7/edit/", "tsr"},
      {"GET", "/a/b/c", "/a/b/c"},
      {"GET", "/a/b/d", "/a/:x/d x=b"},
      {"GET", "/a/b/e", "none"},
      // a parameter followed by a catch-all
      {"GET", "/files/docs/", "/files/:dir/*rest dir=docs rest=/"},
      {"GET", "/files/docs/a/b", "/files/:dir/*rest dir=docs rest=/a/b"},
      {"GET", "/files/docs", "tsr"},
      {"GET", "/files/", "none"},
      // paths the engine would never route but the router must survive
      {"GET", "", "none"},
      {"GET", "x", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(router, c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

// Parameter values are views into the caller's path, so that string has to outlive the use of
// params.
TEST_F(RouterTable, ParamsViewThePathAndAreResetPerLookup) {
  std::string path = "/user/42/edit";
  Params params;
  // A leftover entry shows whether Find clears the list before filling it; without that the size
  // below would be 2.
  params.Push("stale", "value");
  Router::Match m = router.Find("GET", path, params);
  ASSERT_GE(m.handle, 0);
  ASSERT_EQ(params.size(), 1);
  // "/user/" is six characters long, so the value must start at offset 6 of the very buffer passed
  // in; a copy with equal text would fail.
  EXPECT_EQ(params.Get("id").data(), path.data() + 6);
  EXPECT_EQ(params.Get("stale"), "");
  EXPECT_EQ(params.Get("missing"), "");
}

TEST(Router, RefusesDuplicatesConflictsAndMalformedRoutes) {
  struct Case {
    const char* name;
    std::vector<const char*> earlier;
    const char* path;
    const char* wantInError;
  } cases[] = {
      {"duplicate static", {"/login"}, "/login", "already registered"},
      {"duplicate root", {"/"}, "/", "already registered"},
      {"duplicate param", {"/budget/:id"}, "/budget/:id", "already registered"},
      {"duplicate catch-all", {"/static/*filepath"}, "/static/*filepath", "already registered"},
      {"two parameter names", {"/budget/:id"}, "/budget/:budgetid", ":budgetid"},
      {"two names deeper", {"/u/:id/edit"}, "/u/:name", ":name"},
      {"two catch-all names", {"/static/*filepath"}, "/static/*path", "*path"},
      {"static below catch-all", {"/static/*filepath"}, "/static/x", "*filepath"},
      {"param below catch-all", {"/static/*filepath"}, "/static/:x", "*filepath"},
      {"catch-all over static", {"/static/x"}, "/static/*filepath", "conflicts"},
      {"catch-all over param", {"/static/:x"}, "/static/*filepath", "conflicts"},
      {"no leading slash", {}, "login", "begin with '/'"},
      {"empty", {}, "", "begin with '/'"},
      {"empty param name", {}, "/budget/:", "non-empty name"},
      {"empty catch-all name", {}, "/static/*", "non-empty name"},
      {"param inside segment", {}, "/budget-:id", "whole path segment"},
      {"catch-all inside segment", {}, "/static*path", "whole path segment"},
      {"two wildcards in a segment", {}, "/x/:a:b", "one wildcard"},
      {"catch-all not last", {}, "/static/*path/more", "end of the path"},
      {"too many params", {}, "/:a/:b/:c/:d/:e", "more than 4"},
  };
  for (const Case& c : cases) {
    Router router;
    for (const char* p : c.earlier) ASSERT_TRUE(router.Add("GET", p, 0)) << c.name;
    // Handle 1 sets the refused route apart from the earlier ones, which have 0, so the probe
    // below would expose a replaced route.
    auto s = router.Add("GET", c.path, 1);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message.find(c.wantInError), std::string::npos)
        << c.name << ": " << s.error().message;
    // The refused route changes nothing.
    for (const char* p : c.earlier) {
      Params params;
      std::string probe = p;
      for (char& ch : probe) {
        if (ch == ':' || ch == '*') ch = 'v';
      }
      EXPECT_EQ(router.Find("GET", probe, params).handle, 0) << c.name << " " << probe;
    }
  }
}

TEST(Router, AllowsWhatDoesNotConflict) {
  Router router;
  // The same parameter name continues; a route at a catch-all's parent is separate from it.
  // A route ending inside another's text (a split point) is new even when the node above it
  // has a route.
  for (const char* p : {"/u/:id", "/u/:id/edit", "/static", "/static/*filepath", "/staticx",
                        "/:a/:b/:c/:d", "/", "/ab", "/a"}) {
    auto s = router.Add("GET", p, 0);
    EXPECT_TRUE(s) << p << ": " << (s ? "" : s.error().message);
  }
  EXPECT_TRUE(router.Add("POST", "/u/:other", 0)) << "methods do not share a tree";
  EXPECT_FALSE(router.Add("", "/x", 0));
  // A negative handle is what Find reports for a miss, so it cannot be registered.
  EXPECT_FALSE(router.Add("GET", "/y", -1));
  Params params;
  EXPECT_EQ(router.Find("GET", "/static", params).handle, 0);
  // No static route starts with /q, so the four parameters take one segment each: a=q, b=r, c=s,
  // d=t.
  EXPECT_EQ(router.Find("GET", "/q/r/s/t", params).handle, 0);
  EXPECT_EQ(params.Get("d"), "t");
}

TEST(Params, HasFixedCapacity) {
  Params params;
  for (int i = 0; i < Params::kMax; ++i) EXPECT_TRUE(params.Push("k", "v"));
  // A push onto a full list is refused and leaves the size as it was.
  EXPECT_FALSE(params.Push("k", "v"));
  EXPECT_EQ(params.size(), Params::kMax);
  // Truncate takes the number of entries to keep, not the number to drop.
  params.Truncate(1);
  EXPECT_EQ(params.size(), 1);
  params.Clear();
  EXPECT_EQ(params.size(), 0);
}

}  // namespace
}  // namespace tallywise::server
