/*
 * Runs CheckSameOrigin over a table of header values. Each row gives Sec-Fetch-Site, Origin and
 * Host, with an empty string for an absent header, and the expected outcome: acceptance or one
 * exact error text. A single loop checks the rows independently, so their order carries no
 * meaning. The rows cover which header decides, default ports, and unusual ways of writing a host
 * or port.
 */
#include "http/crosssite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallywise::http {
namespace {

TEST(CheckSameOrigin, Table) {
  struct Case {
    const char* name;
    const char* secFetchSite;
    const char* origin;
    const char* host;
    const char* want;  // "ok" or the error text
  };
  // The two refusals differ in their text, so a refused row also proves which header decided. Both
  // must match the messages in CheckSameOrigin word for word.
  constexpr const char* kBySite = "cross-site request refused: Sec-Fetch-Site is not same-origin";
  constexpr const char* kByOrigin = "cross-site request refused: Origin does not match Host";
  const Case cases[] = {
      {"no browser headers", "", "", "localhost:1323", "ok"},
      {"same origin", "same-origin", "http://localhost:1323", "localhost:1323", "ok"},
      {"typed by the user", "none", "", "localhost:1323", "ok"},
      {"another site", "cross-site", "http://evil.example", "localhost:1323", kBySite},
      {"a sibling on the same site", "same-site", "http://a.localhost:1323", "localhost:1323",
       kBySite},
      {"unknown value", "elsewhere", "", "localhost:1323", kBySite},
      {"site header decides over a matching origin", "cross-site", "http://localhost:1323",
       "localhost:1323", kBySite},
      {"site header decides over a foreign origin", "same-origin", "http://evil.example",
       "localhost:1323", "ok"},
      {"origin equal to host", "", "http://localhost:1323", "localhost:1323", "ok"},
      {"host compared without case", "", "http://LocalHost:1323", "localhost:1323", "ok"},
      {"default http port on both sides", "", "http://example.org", "example.org", "ok"},
      {"default port written in host", "", "http://example.org", "example.org:80", "ok"},
      {"https origin through a proxy", "", "https://example.org", "example.org", "ok"},
      {"https origin, host with 443", "", "https://example.org", "example.org:443", "ok"},
      {"ipv6 literal", "", "http://[::1]:1323", "[::1]:1323", "ok"},
      {"other host", "", "http://evil.example:1323", "localhost:1323", kByOrigin},
      {"other port", "", "http://localhost:1324", "localhost:1323", kByOrigin},
      {"port missing on one side", "", "http://localhost", "localhost:1323", kByOrigin},
      {"https default port against 80", "", "https://example.org", "example.org:80", kByOrigin},
      {"opaque origin", "", "null", "localhost:1323", kByOrigin},
      {"other scheme", "", "ftp://localhost:1323", "localhost:1323", kByOrigin},
      {"origin with a path", "", "http://localhost:1323/x", "localhost:1323", kByOrigin},
      {"host suffix is not the host", "", "http://localhost:1323", "localhost:13230", kByOrigin},
      {"empty port", "", "http://localhost:", "localhost", kByOrigin},
      {"origin without host", "", "http://", "localhost:1323", kByOrigin},
      {"no host header", "", "http://localhost:1323", "", kByOrigin},
      // Host forms: brackets are part of the host as written; ports are decimal digits.
      {"bracketed host without port", "", "http://[::1]", "[::1]", "ok"},
      {"bracketed host, default port written", "", "http://[::1]", "[::1]:80", "ok"},
      {"bracketed hosts compared as written", "", "http://[::1]:1323", "[0::1]:1323", kByOrigin},
      {"ipv6 host without brackets", "", "http://[::1]:1323", "::1:1323", kByOrigin},
      {"text after the bracket", "", "http://[::1]x:1323", "[::1]x:1323", kByOrigin},
      {"empty brackets", "", "http://[]:80", "[]:80", "ok"},
      {"unclosed bracket", "", "http://[::1:80", "[::1:80", kByOrigin},
      {"two ports", "", "http://a:1:2", "a:1:2", kByOrigin},
      {"signed port", "", "http://localhost:+1323", "localhost:+1323", kByOrigin},
      {"port only", "", "http://:1323", ":1323", kByOrigin},
      {"bracketed host, empty port", "", "http://[::1]:", "[::1]:", kByOrigin},
      {"leading zero is another port", "", "http://localhost:01323", "localhost:1323", kByOrigin},
  };
  for (const Case& c : cases) {
    const Status got = CheckSameOrigin(c.secFetchSite, c.origin, c.host);
    // An accepted request has no error to read, so it is mapped to "ok" first. EXPECT lets the
    // remaining rows run after a mismatch, and the row's name tells which one failed.
    EXPECT_EQ(got ? std::string("ok") : got.error().message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tallywise::http
