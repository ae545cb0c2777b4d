/*
 * Tests the access-log text against literal expected lines, so a change in column width, blank or
 * colour shows up at once. The fixture sets the time zone to UTC and supplies one fixed end time,
 * and its Line helper formats a LogLine into a fresh string. The simpler tests compare the whole
 * line, while the others search for the column they are about.
 */
#include "server/log/logline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace tallywise::server {
namespace {

using namespace std::chrono_literals;

class LogLineText : public ::testing::Test {
 protected:
  // The zone has to be set before the first line is formatted: AppendLogTime uses local time and
  // keeps the text of the last second per thread, and these tests all share one second.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 2024-05-01 13:04:05 UTC plus a fraction, which the line does not show.
  static std::chrono::system_clock::time_point End() {
    return std::chrono::system_clock::time_point(1714568645s + 678ms);
  }
  static std::string Line(LogLine line, bool colours) {
    std::string out;
    AppendLogLine(out, line, colours);
    return out;
  }
};

TEST_F(LogLineText, PlainLine) {
  LogLine line{End(), 200, 1500us, "10.1.2.3", "GET", "/login", "a=1", {}};
  EXPECT_EQ(Line(line, false),
            "[tallywise] 2024/05/01 - 13:04:05 | 200 |         1.5ms |        10.1.2.3 |"
            " GET      \"/login?a=1\"\n");
}

// The colour starts right after the bar and the reset comes after the closing blank, so the blanks
// around the value are coloured too. The client address column stays uncoloured.
TEST_F(LogLineText, ColouredLine) {
  LogLine line{End(), 404, 250ns, "::1", "POST", "/x", "", {}};
  EXPECT_EQ(Line(line, true),
            "[tallywise] 2024/05/01 - 13:04:05 |\x1b[90;43m 404 \x1b[0m|         250ns |"
            "             ::1 |\x1b[97;46m POST    \x1b[0m \"/x\"\n");
}

// The last row pairs cover the fallbacks: 101 takes the same colour as 500, and the unknown method
// BREW takes the reset sequence. Searching from the bar onwards ties each colour to its own
// column.
TEST_F(LogLineText, ColoursByStatusAndMethod) {
  struct Case {
    int status;
    std::string_view method, statusColour, methodColour;
  };
  const Case cases[] = {
      {204, "HEAD", "\x1b[97;42m", "\x1b[97;45m"},   {301, "PUT", "\x1b[90;47m", "\x1b[90;43m"},
      {499, "DELETE", "\x1b[90;43m", "\x1b[97;41m"}, {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},
      {101, "OPTIONS", "\x1b[97;41m", "\x1b[90;47m"}, {200, "BREW", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const Case& c : cases) {
    std::string out = Line({End(), c.status, 1s, "1.1.1.1", c.method, "/", "", {}}, true);
    EXPECT_NE(out.find("|" + std::string(c.statusColour) + " " + std::to_string(c.status)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("|" + std::string(c.methodColour) + " " + std::string(c.method)),
              std::string::npos)
        << out;
  }
}

// The cut drops the fraction and never rounds up: 1h30m15.999s shows as 1h30m15s. Below a minute
// the fraction stays, as in 59.999s.
TEST_F(LogLineText, LatencyPastAMinuteIsCutToSeconds) {
  struct Case {
    std::chrono::nanoseconds latency;
    std::string_view column;  // the 13 columns
  };
  const Case cases[] = {
      {59s + 999ms, "      59.999s"},
      {60s, "         1m0s"},  // exactly a minute is not cut
      {60s + 1ns, "         1m0s"},
      {61s + 500ms, "         1m1s"},
      {1h + 30min + 15s + 999ms, "     1h30m15s"},
  };
  for (const Case& c : cases) {
    std::string out = Line({End(), 200, c.latency, "1.1.1.1", "GET", "/", "", {}}, false);
    EXPECT_NE(out.find("| " + std::string(c.column) + " |"), std::string::npos) << out;
  }
}

// The text is six bytes long but fills five columns, so eight blanks of padding and the
// separator's own blank stand before it.
TEST_F(LogLineText, MicroSignCountsAsOneColumn) {
  std::string out = Line({End(), 200, 1500ns, "1.1.1.1", "GET", "/", "", {}}, false);
  EXPECT_NE(out.find("|         1.5µs |"), std::string::npos) << out;
}

TEST_F(LogLineText, ErrorLinesFollowInOrder) {
  // Eleven errors cover both number forms, zero-padded up to #09 and plain from #10 on.
  std::vector<Error> errors(11, Error{"x"});
  errors[0].message = "jwt: token is expired";
  errors[1].message = "pg: no rows";
  errors[10].message = "last";
  std::string out = Line({End(), 401, 1ms, "1.1.1.1", "GET", "/dashboard", "", errors}, false);
  std::string_view text = out;
  // Drops the request line, leaving only the error lines.
  text.remove_prefix(text.find('\n') + 1);
  EXPECT_TRUE(text.starts_with("Error #01: jwt: token is expired\nError #02: pg: no rows\n"
                               "Error #03: x\n"))
      << out;
  EXPECT_TRUE(text.ends_with("Error #10: x\nError #11: last\n")) << out;
}

// Each value here is wider than its column: 1000 against 3, an address of 24 characters against
// 15, and PROPFIND with 8 against 7. They must appear whole, with only the fixed separators around
// them.
TEST_F(LogLineText, PathIsQuotedAndWideValuesAreNotCut) {
  std::string out = Line({End(), 1000, 1ms, "2001:db8:1234:5678::abcd", "PROPFIND",
                          "/a \"b\"\n", "q=\xff", {}},
                         false);
  EXPECT_NE(out.find("| 1000 |"), std::string::npos) << out;
  // Quotes, the newline and the invalid byte 0xff are escaped, while the question mark between
  // path and query is written as it is.
  EXPECT_NE(out.find("| 2001:db8:1234:5678::abcd | PROPFIND  \"/a \\\"b\\\"\\n?q=\\xff\"\n"),
            std::string::npos)
      << out;
}

// The caller's text must survive, because AppendLogLine does not clear the string.
TEST_F(LogLineText, AppendsToWhatIsThere) {
  std::string out = "kept";
  AppendLogLine(out, {End(), 200, 1ms, "1.1.1.1", "GET", "/", "", {}}, false);
  EXPECT_TRUE(out.starts_with("kept[tallywise] 2024/05/01 - 13:04:05 | 200 |"));
}

}  // namespace
}  // namespace tallywise::server
