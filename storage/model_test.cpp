/*
 * Checks ParseTimestamp on accepted forms, text without an offset and rejected text; the accepted
 * cases all carry offsets, so the zone that the second test sets for the whole process cannot
 * alter them.
 */
#include "storage/model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tallywise::Time;
using tallywise::storage::ParseTimestamp;

TEST(ParseTimestamp, ServerTextForms) {
  struct Case {
    const char* text;
    Time want;
  };
  // Wanted values are UTC seconds, nanoseconds and offset seconds: 23:59:58+05:30 is 1709251198
  // read as UTC, less 19800, giving 1709231398.
  const Case cases[] = {
      {"1970-01-01 00:00:00+00", {0, 0, 0}},
      {"2024-02-29 23:59:58.123456+05:30", {1709231398, 123456000, 19800}},
      {"2024-02-29 23:59:58.1-03", {1709261998, 100000000, -10800}},
      {"1900-01-01 00:00:00.123456789+00:09:21", {-2208989361, 123456789, 561}},
      {"0001-01-01 00:00:00+00", {Time::kZeroSeconds, 0, 0}},
      {"12345-06-07 08:09:10+00", {327416976550, 0, 0}},
  };
  for (const Case& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(ParseTimestamp, WithoutOffsetUsesLocalZone) {
  setenv("TZ", "America/New_York", 1);
  // Makes the C library take up the new TZ value.
  tzset();
  auto t = ParseTimestamp("2024-07-01 12:00:00");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->seconds, 1719849600);  // 16:00 UTC, daylight-saving time
  EXPECT_EQ(t->offsetSeconds, -4 * 3600);
}

TEST(ParseTimestamp, RejectsOtherForms) {
  // Near misses of the accepted forms: a bare dot, ten fraction digits, a one-digit offset, hour
  // 24, February 30.
  for (const char* text : {"", "infinity", "2024-02-30 00:00:00+00", "2024-02-01T00:00:00+00",
                           "2024-02-01 00:00:00.+00", "2024-02-01 00:00:00.1234567890+00",
                           "2024-02-01 00:00:00+0", "2024-02-01 00:00:00+00 BC",
                           "2024-02-01 24:00:00+00", "2024-2-01 00:00:00+00", "024-02-01 00:00:00+00",
                           "4294969296-01-01 00:00:00+00" /* 2^32 + 2000: no wrap to 2000 */,
                           "32768-01-01 00:00:00+00"}) {
    auto t = ParseTimestamp(text);
    EXPECT_FALSE(t) << text;
    // EXPECT_FALSE does not stop the test, so error() needs this guard.
    if (!t) {
      EXPECT_EQ(t.error().message.rfind("pg: cannot parse timestamp ", 0), 0u);
    }
  }
}

}  // namespace
