#include "server/log/logline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace tallywise::server {
namespace {

using namespace std::chrono_literals;

TEST(LogLine, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {250ns, "250ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {1500us, "1.5ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1'000'000'001ns, "1.000000001s"},
      {59s + 100ms, "59.1s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {-250ns, "-250ns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(LogLine, Quoting) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"plain", "/static/css/main.css", R"("/static/css/main.css")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(/a"b\c)", R"("/a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable non-ASCII kept", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
       "\"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space is not printable", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"astral format character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"unassigned", "\xef\xbf\xbf", R"("\uffff")"},
      {"replacement character itself is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xc3", R"("\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.name;
  }
}

TEST(LogLine, ParseIP) {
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

TEST(LogLine, ClientAddress) {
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

class LogLineText : public ::testing::Test {
 protected:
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

TEST_F(LogLineText, ColouredLine) {
  LogLine line{End(), 404, 250ns, "::1", "POST", "/x", "", {}};
  EXPECT_EQ(Line(line, true),
            "[tallywise] 2024/05/01 - 13:04:05 |\x1b[90;43m 404 \x1b[0m|         250ns |"
            "             ::1 |\x1b[97;46m POST    \x1b[0m \"/x\"\n");
}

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

TEST_F(LogLineText, MicroSignCountsAsOneColumn) {
  std::string out = Line({End(), 200, 1500ns, "1.1.1.1", "GET", "/", "", {}}, false);
  EXPECT_NE(out.find("|         1.5µs |"), std::string::npos) << out;
}

TEST_F(LogLineText, ErrorLinesFollowInOrder) {
  std::vector<Error> errors(11, Error{"x"});
  errors[0].message = "jwt: token is expired";
  errors[1].message = "pg: no rows";
  errors[10].message = "last";
  std::string out = Line({End(), 401, 1ms, "1.1.1.1", "GET", "/dashboard", "", errors}, false);
  std::string_view text = out;
  text.remove_prefix(text.find('\n') + 1);
  EXPECT_TRUE(text.starts_with("Error #01: jwt: token is expired\nError #02: pg: no rows\n"
                               "Error #03: x\n"))
      << out;
  EXPECT_TRUE(text.ends_with("Error #10: x\nError #11: last\n")) << out;
}

TEST_F(LogLineText, PathIsQuotedAndWideValuesAreNotCut) {
  std::string out = Line({End(), 1000, 1ms, "2001:db8:1234:5678::abcd", "PROPFIND",
                          "/a \"b\"\n", "q=\xff", {}},
                         false);
  EXPECT_NE(out.find("| 1000 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| 2001:db8:1234:5678::abcd | PROPFIND  \"/a \\\"b\\\"\\n?q=\\xff\"\n"),
            std::string::npos)
      << out;
}

TEST_F(LogLineText, AppendsToWhatIsThere) {
  std::string out = "kept";
  AppendLogLine(out, {End(), 200, 1ms, "1.1.1.1", "GET", "/", "", {}}, false);
  EXPECT_TRUE(out.starts_with("kept[tallywise] 2024/05/01 - 13:04:05 | 200 |"));
}

}  // namespace
}  // namespace tallywise::server
