/*
 * Checks FormatDuration at the borders between units, where the choice of suffix and the trimming
 * of zeros change.
 */
#include "server/log/duration.hpp"

#include <gtest/gtest.h>

namespace tallywise::server {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Text) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // Once minutes appear, zero seconds stay, so 60s gives "1m0s"; 999'999'999ns is still under a
  // second and keeps milliseconds.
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

}  // namespace
}  // namespace tallywise::server
