/*
 * Checks the redirect target functions with two tables of literal inputs and results. The first
 * feeds RedirectLocation alone. The second runs the trailing-slash redirect in its two steps,
 * handing the decoded path from TrailingSlashTarget to TrailingSlashLocation, which escapes it and
 * then cleans it through RedirectLocation. Rows share no state, so their order does not matter.
 */
#include "server/routing/location.hpp"

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

TEST(Location, CleansRedirectTargets) {
  struct Case {
    const char* target;
    // For a target starting with '/', only the part before the first '?' is cleaned, and a lost
    // final slash is put back: "/a/b/..//" cleans to "/a" and ends as "/a/".
    const char* want;
  } cases[] = {
      {"/login", "/login"},
      {"/dashboard", "/dashboard"},
      {"/static/", "/static/"},
      {"/a//b/./c/../d", "/a/b/d"},
      {"/a/b/..//", "/a/"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"//evil.example/x", "/evil.example/x"},
      {"/x?a=1&b=/../", "/x?a=1&b=/../"},
      {"/a/../?", "/?"},
      {"/caf\xc3\xa9/", "/caf%c3%a9/"},
      {"/x?q=\xc3\xa9", "/x?q=%c3%a9"},
      // browsers read a backslash as a slash and drop blanks and tabs: escaped, never a host
      {"/\\evil.example/x", "/%5cevil.example/x"},
      {"/\\/evil.example", "/%5c/evil.example"},
      {"\\\\evil.example", "%5c%5cevil.example"},
      {"\\/evil.example", "%5c/evil.example"},
      {"/x?next=\\y", "/x?next=%5cy"},
      {"/\t/evil.example", "/%09/evil.example"},
      {" //evil.example", "%20//evil.example"},
      {"/a b\x7f", "/a%20b%7f"},
      {"http://host/a/../b", "http://host/a/../b"},
      {"relative/../x", "relative/../x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedirectLocation(c.target), c.want) << c.target;
}

TEST(Location, BuildsTrailingSlashTargets) {
  struct Case {
    const char* path;
    const char* prefix;
    // Given without its '?'; an empty query adds none.
    const char* query;
    // Still decoded, and may hold doubled slashes: prefix "/app" and path "/dashboard/" join as
    // "/app//dashboard/", then the last slash is toggled off.
    const char* newPath;
    const char* location;
  } cases[] = {
      {"/dashboard/", "", "", "/dashboard", "/dashboard"},
      {"/static", "", "", "/static/", "/static/"},
      {"/budget/x/", "", "a=1&b", "/budget/x", "/budget/x?a=1&b"},
      {"/api/v1/user/login/", "", "", "/api/v1/user/login", "/api/v1/user/login"},
      // the decoded path is escaped again, so '?' and blanks stay part of the path
      {"/budget/a?b c/", "", "q", "/budget/a?b c", "/budget/a%3Fb%20c?q"},
      {"/budget/caf\xc3\xa9/", "", "", "/budget/caf\xc3\xa9", "/budget/caf%C3%A9"},
      // a forwarded prefix goes in front, cleaned and stripped to path characters
      {"/dashboard/", "/app", "", "/app//dashboard", "/app/dashboard"},
      {"/dashboard/", "/app/", "", "/app//dashboard", "/app/dashboard"},
      {"/static", "/a/../b/./c", "", "/b/c//static/", "/b/c/static/"},
      {"/dashboard/", "/we.ird?x=1#y", "", "/weirdx1y//dashboard", "/weirdx1y/dashboard"},
      {"/dashboard/", "/a/.b/c", "", "/a/b/c//dashboard", "/a/b/c/dashboard"},
      {"/dashboard/", "app", "", "/app//dashboard", "/app/dashboard"},
      // nothing may turn the target into another host
      {"/dashboard/", "/", "", "///dashboard", "/dashboard"},
      {"/dashboard/", "//evil.example", "", "/evilexample//dashboard", "/evilexample/dashboard"},
      {"/dashboard/", "\\\\evil", "", "/evil//dashboard", "/evil/dashboard"},
      {"/dashboard/", ".", "", "/dashboard", "/dashboard"},
  };
  for (const Case& c : cases) {
    std::string newPath = TrailingSlashTarget(c.path, c.prefix);
    EXPECT_EQ(newPath, c.newPath) << c.path << " prefix " << c.prefix;
    // Doubled slashes go only in this step: "///dashboard" becomes "/dashboard". EscapePath has
    // already written bytes outside ASCII with upper-case digits ("%C3%A9"), so the lower-case
    // escaping in RedirectLocation finds none left.
    EXPECT_EQ(TrailingSlashLocation(newPath, c.query), c.location)
        << c.path << " prefix " << c.prefix;
  }
}

}  // namespace
}  // namespace tallywise::server
