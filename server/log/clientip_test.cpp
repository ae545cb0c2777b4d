/*
 * Table-driven tests for the two client address functions: ParseIP, which accepts or rejects a
 * text as an IP address, and ClientIP, which chooses the address to report from the peer and two
 * forwarding headers. The ParseIP table fixes what counts as an address, and the ClientIP table
 * builds on that, since a header item that is no address makes the choice fall through to the next
 * source. Each row prints its input or name when it fails.
 */
#include "server/log/clientip.hpp"

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

TEST(ClientIP, ParseIP) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", true},       {"0.0.0.0", true},         {"255.255.255.255", true},
      {"256.1.1.1", false},     {"1.2.3", false},          {"1.2.3.4.5", false},
      {"01.2.3.4", false},      {"1..2.3", false},         {"1.2.3.4.", false},
      {".1.2.3", false},        {"1.2.3.-4", false},       {"", false},
      {"localhost", false},     {"::", true},              {"::1", true},
      {"fe80::1", true},        {"2001:db8::8a2e:370:7334", true},
      {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7", false}, {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false}, {"1::2::3", false},    {"12345::", false},
      {"::ffff:1.2.3.4", true}, {"1:2:3:4:5:6:1.2.3.4", true}, {"1:2:3:4:5:1.2.3.4", false},
      {"::1.2.3", false},       {"fe80::1%eth0", false},   {"1:", false},
      {":1", false},            {"g::1", false},           {"1::", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIP(c.in), c.want) << c.in;
}

// The order of choice is the first X-Forwarded-For item, then X-Real-IP, then the peer. One bad
// item discards the whole list, even when the first item is good.
TEST(ClientIP, ProxyTrust) {
  struct Case {
    std::string_view name, peer;
    bool peerIsIPv4;
    std::string_view xff, xri, want;
  };
  const Case cases[] = {
      {"no headers", "192.0.2.7", true, "", "", "192.0.2.7"},
      {"first of the list", "192.0.2.7", true, "10.1.2.3, 10.0.0.1", "", "10.1.2.3"},
      {"blanks trimmed", "192.0.2.7", true, "  10.1.2.3\t,10.0.0.1 ", "", "10.1.2.3"},
      {"IPv6 items are addresses too", "192.0.2.7", true, "2001:db8::1, 10.0.0.1", "",
       "2001:db8::1"},
      {"a word spoils the list", "192.0.2.7", true, "10.1.2.3, proxy", "", "192.0.2.7"},
      {"an empty item spoils the list", "192.0.2.7", true, "10.1.2.3,", "", "192.0.2.7"},
      {"X-Real-IP when X-Forwarded-For is absent", "192.0.2.7", true, "", "10.9.9.9",
       "10.9.9.9"},
      {"X-Real-IP when X-Forwarded-For is bad", "192.0.2.7", true, "unknown", "10.9.9.9",
       "10.9.9.9"},
      {"X-Forwarded-For before X-Real-IP", "192.0.2.7", true, "10.1.2.3", "10.9.9.9",
       "10.1.2.3"},
      {"both bad", "192.0.2.7", true, "x", "y", "192.0.2.7"},
      {"an IPv6 peer is not trusted", "2001:db8::5", false, "10.1.2.3", "10.9.9.9",
       "2001:db8::5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientIP(c.peer, c.peerIsIPv4, c.xff, c.xri), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tallywise::server
