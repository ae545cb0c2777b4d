/*
 * Pins redirect bodies and reason phrases byte for byte, including the blank line that ends a
 * body.
 */
#include "server/response/status.hpp"

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

TEST(Status, ReasonPhrasesAndRedirectBodies) {
  EXPECT_EQ(RedirectBody("/login", 308), "<a href=\"/login\">Permanent Redirect</a>.\n\n");
  EXPECT_EQ(RedirectBody("/dashboard", 307), "<a href=\"/dashboard\">Temporary Redirect</a>.\n\n");
  // A raw double quote would end the href early, so it must come out as &#34;.
  EXPECT_EQ(RedirectBody("/x?a=1&b=\"'<", 301),
            "<a href=\"/x?a=1&amp;b=&#34;&#39;&lt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace tallywise::server
