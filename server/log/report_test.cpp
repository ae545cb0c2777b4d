/*
 * Tests the request dump, the client-gone check and the two reports against complete expected
 * texts, so order, line ends and masking are all fixed. The dump tests need no clock. The report
 * tests use a fixture with a fixed time, a UTC zone and a ready-made dump, which keeps them
 * independent of DumpRequest.
 */
#include "server/log/report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace tallywise::server {
namespace {

using namespace std::chrono_literals;

// The Host line comes from the host argument, not from the received host field, and Trailer is
// left out. The two Accept lines keep the order received although their names differ in case, and
// each of the two cookie fields gets its own masked line.
TEST(Report, SortsByCanonicalNameAndMasksCredentials) {
  const HeaderField headers[] = {
      {"user-agent", "curl/8.0"},
      {"Cookie", "authentication=eyJhbGciOiJIUzI1NiJ9.secret"},
      {"accept", "text/html"},
      {"host", "example.org"},
      {"AUTHORIZATION", "Bearer secret-token"},
      {"X-Forwarded-For", "10.1.2.3"},
      {"cookie", "other=secret"},
      {"Accept", "*/*"},
      {"Trailer", "Expires"},
      {"proxy-authorization", "Basic dXNlcjpwYXNz"},
  };
  EXPECT_EQ(DumpRequest("GET", "/dashboard?x=1", "HTTP/1.1", "localhost:1323", headers),
            "GET /dashboard?x=1 HTTP/1.1\r\n"
            "Host: localhost:1323\r\n"
            "Accept: text/html\r\n"
            "Accept: */*\r\n"
            "Authorization: *\r\n"
            "Cookie: *\r\n"
            "Cookie: *\r\n"
            "Proxy-Authorization: *\r\n"
            "User-Agent: curl/8.0\r\n"
            "X-Forwarded-For: 10.1.2.3\r\n"
            "\r\n");
}

// With an empty host there is no Host line. Only the ends of a value are trimmed, so the tab
// inside X-Odd stays, and CR LF leaves two blanks in X-Broken.
TEST(Report, HostTransferEncodingAndValues) {
  const HeaderField headers[] = {
      {"transfer-encoding", "chunked"},
      {"X-Odd", "  padded\tvalue\t "},
      {"X-Broken", "a\r\nb"},
  };
  EXPECT_EQ(DumpRequest("POST", "/api/v1/budget/new", "HTTP/1.1", "", headers),
            "POST /api/v1/budget/new HTTP/1.1\r\n"
            "Transfer-Encoding: chunked\r\n"
            "X-Broken: a  b\r\n"
            "X-Odd: padded\tvalue\r\n"
            "\r\n");
  // An absolute target names its host itself.
  EXPECT_EQ(DumpRequest("GET", "http://example.org/", "HTTP/1.0", "example.org", {}),
            "GET http://example.org/ HTTP/1.0\r\n\r\n");
}

TEST(Report, ClientGone) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"write: Broken pipe", true},
      {"write: connection reset by peer", true},
      {"read: Connection Reset By Peer", true},
      {"write: Connection timed out", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsClientGone(c.text), c.want) << c.text;
}

class Reports : public ::testing::Test {
 protected:
  // Both stamps are in local time, so the zone must be fixed before a report is built.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 2024-05-01 13:04:05 UTC.
  static constexpr auto kNow = std::chrono::system_clock::time_point(1714568645s);
  // Ends with the empty line that closes a dump, as DumpRequest writes it.
  static constexpr std::string_view kDump = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
};

// The reset sequence stands before the last newline, because Report adds that newline after the
// body.
TEST_F(Reports, ClientGone) {
  EXPECT_EQ(ClientGoneReport(kNow, "write: broken pipe", kDump),
            "\n\n\x1b[31m2024/05/01 13:04:05 write: broken pipe\n"
            "GET / HTTP/1.1\r\nHost: h\r\n\r\n\x1b[0m\n");
}

// The dump's own empty line is followed by one more newline, hence the "\r\n\r\n\n" before the
// error text.
TEST_F(Reports, PanicInDebugModeCarriesTheDump) {
  EXPECT_EQ(PanicReport(kNow, true, kDump, "template: no such template \"x\"", "\tframe 1\n"),
            "\n\n\x1b[31m2024/05/01 13:04:05 [Recovery] 2024/05/01 - 13:04:05 panic recovered:\n"
            "GET / HTTP/1.1\r\nHost: h\r\n\r\n\n"
            "template: no such template \"x\"\n"
            "\tframe 1\n\x1b[0m\n");
}

// The dump is passed in here as well, to show that withDump alone decides whether it appears.
TEST_F(Reports, PanicInReleaseModeLeavesTheDumpOut) {
  EXPECT_EQ(PanicReport(kNow, false, kDump, "boom", "\tframe 1\n"),
            "\n\n\x1b[31m2024/05/01 13:04:05 [Recovery] 2024/05/01 - 13:04:05 panic recovered:\n"
            "boom\n"
            "\tframe 1\n\x1b[0m\n");
}

}  // namespace
}  // namespace tallywise::server
