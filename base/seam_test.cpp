// The real implementations of the seam, and the fakes tests put in their place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/environment.hpp"
#include "base/fakes.hpp"
#include "base/random.hpp"

namespace tallywise::base {
namespace {

using std::chrono::seconds;

// An empty value and an absent variable must stay apart: the first reads as "", the second as
// nullopt.
TEST(SystemEnvironment, ReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_TEST", "a value = with blanks", 1), 0);
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_TEST"), "a value = with blanks");
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_TEST", "", 1), 0);
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_TEST"), "");
  ASSERT_EQ(::unsetenv("TALLYWISE_SEAM_TEST"), 0);
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_TEST"), std::nullopt);
  // A name is looked up whole, not as a prefix of a longer one.
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_TEST_LONGER", "x", 1), 0);
  // The view covers the first 19 of 26 bytes and has no zero byte after them, so a lookup that
  // took its pointer for a C string would find the longer variable.
  EXPECT_EQ(SystemEnvironment().Get(std::string_view("TALLYWISE_SEAM_TEST_LONGER", 19)),
            std::nullopt);
  ASSERT_EQ(::unsetenv("TALLYWISE_SEAM_TEST_LONGER"), 0);
}

TEST(SystemEnvironment, RemoveTakesTheVariableAndItsBytes) {
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_SECRET", "hunter2", 1), 0);
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_SECRET_LONGER", "kept", 1), 0);
  // The pointer is taken before the removal, because getenv cannot find the entry afterwards.
  const char* value = ::getenv("TALLYWISE_SEAM_SECRET");
  ASSERT_NE(value, nullptr);
  // sizeof counts the literal's closing zero, which here makes up for the '=': 21 letters and one
  // more byte lead back to the start of the name.
  const char* entry = value - sizeof("TALLYWISE_SEAM_SECRET");  // the "NAME=" before it

  SystemEnvironment().Remove("TALLYWISE_SEAM_SECRET");
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_SECRET"), std::nullopt);
  // Compares all 29 bytes of name, '=' and value. The length is given explicitly because the
  // expected bytes are zeros, at which a C string would end.
  EXPECT_EQ(std::string(entry, sizeof("TALLYWISE_SEAM_SECRET=hunter2") - 1),
            std::string(sizeof("TALLYWISE_SEAM_SECRET=hunter2") - 1, '\0'))
      << "the entry's bytes are overwritten";
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_SECRET_LONGER"), "kept");
  SystemEnvironment().Remove("TALLYWISE_SEAM_SECRET_LONGER");
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_SECRET_LONGER"), std::nullopt);
  SystemEnvironment().Remove("TALLYWISE_SEAM_NEVER_SET");  // nothing to do, no harm

  // The fake has to keep the same whole-name rule: removing A must not take AB with it.
  FakeEnvironment fake({{"A", "1"}, {"AB", "2"}});
  fake.Remove("A");
  EXPECT_EQ(fake.Get("A"), std::nullopt);
  EXPECT_EQ(fake.Get("AB"), "2");
}

TEST(SystemEnvironment, TellsTerminalsFromOtherDescriptors) {
  // A pseudo-terminal gives the test a real terminal even where it runs without one. O_NOCTTY
  // keeps it from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // The terminal side can be opened only after grantpt and unlockpt have prepared it.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);

  EXPECT_TRUE(SystemEnvironment().IsTerminal(terminal));
  EXPECT_FALSE(SystemEnvironment().IsTerminal(fds[1]));
  // /dev/null is a character device just as a terminal is, so a check of the device type alone
  // would fail here.
  EXPECT_FALSE(SystemEnvironment().IsTerminal(devNull));
  EXPECT_FALSE(SystemEnvironment().IsTerminal(-1));
  for (int fd : {terminal, master, fds[0], fds[1], devNull}) ::close(fd);
}

TEST(SystemClock, ReadsTheRealTimeClock) {
  // Rounded down to whole microseconds, so that a reading of that precision taken within the same
  // microsecond does not compare as earlier.
  const auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const TimePoint now = SystemClock().Now();
  const std::int64_t unix = SystemClock().UnixSeconds();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // The cheaper seconds reading may trail the full one by up to a clock tick.
  const std::int64_t low = std::chrono::floor<seconds>(before.time_since_epoch()).count() - 1;
  const std::int64_t high = std::chrono::floor<seconds>(after.time_since_epoch()).count();
  EXPECT_GE(unix, low);
  EXPECT_LE(unix, high);
}

// Seconds are floored, not truncated: half a second before the epoch is -1, where division towards
// zero would give 0.
TEST(FakeClock, SecondsDropTheFractionTowardsThePast) {
  struct Case {
    const char* name;
    std::chrono::microseconds sinceEpoch;
    std::int64_t want;
  };
  // The case just before the next second holds 1,999,999 microseconds and must give 1, which
  // rounding to the nearest second would miss.
  const Case cases[] = {
      {"whole", seconds(1'700'000'000), 1'700'000'000},
      {"half a second in", seconds(1'700'000'000) + std::chrono::milliseconds(500), 1'700'000'000},
      {"just before the next", seconds(2) - std::chrono::microseconds(1), 1},
      {"past the year 10889", seconds(281'474'976'711), 281'474'976'711},
      {"the epoch", seconds(0), 0},
      {"before the epoch", -std::chrono::milliseconds(500), -1},
  };
  for (const Case& c : cases) {
    const FakeClock clock(c.sinceEpoch);
    EXPECT_EQ(clock.UnixSeconds(), c.want) << c.name;
  }
  // Advance adds to the current time, here 10 + 259,200 seconds, while Set replaces it and may
  // move it backwards.
  FakeClock clock(seconds(10));
  clock.Advance(std::chrono::hours(72));
  EXPECT_EQ(clock.UnixSeconds(), 10 + 72 * 3600);
  clock.Set(seconds(5));
  EXPECT_EQ(clock.Now().time_since_epoch(), seconds(5));
}

// Draws of 32 bytes that repeat, or that are all zero, mean the source is not random.
void ExpectDrawsDiffer(RandomSource& source, const char* name) {
  std::set<std::array<std::uint8_t, 32>> seen;
  for (int i = 0; i < 16; ++i) {
    std::array<std::uint8_t, 32> draw{};
    // A failed ASSERT returns from this helper only, so the calling test still goes on to its next
    // source.
    ASSERT_TRUE(source.Fill(draw)) << name;
    // A source that reported success without writing would leave the zeros the array started with.
    EXPECT_NE(draw, (std::array<std::uint8_t, 32>{})) << name;
    EXPECT_TRUE(seen.insert(draw).second) << name << ": a draw came twice";
  }
}

TEST(RandomSources, DrawFreshBytes) {
  ExpectDrawsDiffer(SystemRandom(), "system");
  ExpectDrawsDiffer(ThreadRandom(), "thread");

  // A long draw is filled to its end, though the kernel may hand it out in pieces.
  std::vector<std::uint8_t> large(1 << 20, 0);
  ASSERT_TRUE(SystemRandom().Fill(large));
  // A fill that stopped after a short read would leave these last 64 bytes at their initial zero.
  EXPECT_NE(std::vector<std::uint8_t>(large.end() - 64, large.end()),
            std::vector<std::uint8_t>(64, 0));
  // An empty span succeeds without a call to the kernel, because the loop in Fill has nothing left
  // to fill.
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(SystemRandom().Fill(none));
}

TEST(RandomSources, EachThreadHasItsOwnStream) {
  std::array<std::uint8_t, 32> mine{}, theirs{};
  RandomSource* theirSource = nullptr;
  std::thread other([&] {
    theirSource = &ThreadRandom();
    (void)theirSource->Fill(theirs);
  });
  // The other thread writes theirSource and theirs without a lock; join is what orders those
  // writes before the reads below.
  other.join();
  ASSERT_TRUE(ThreadRandom().Fill(mine));
  // Only the addresses are compared: the other thread's source was destroyed when that thread
  // ended, so theirSource must not be dereferenced here.
  EXPECT_NE(theirSource, &ThreadRandom());
  EXPECT_NE(mine, theirs) << "two threads drew the same stream";
}

TEST(Fakes, GiveWhatTheyWereGiven) {
  FakeEnvironment environment({{"A", "1"}, {"EMPTY", ""}}, {2});
  EXPECT_EQ(environment.Get("A"), "1");
  EXPECT_EQ(environment.Get("EMPTY"), "");
  EXPECT_EQ(environment.Get("B"), std::nullopt);
  environment.Set("B", "2");
  environment.Unset("A");
  EXPECT_EQ(environment.Get("A"), std::nullopt);
  EXPECT_EQ(environment.Get("B"), "2");
  EXPECT_TRUE(environment.IsTerminal(2));
  EXPECT_FALSE(environment.IsTerminal(1));

  // The pattern starts again after its third byte, so seven bytes take two full rounds and one
  // byte more.
  RepeatingRandom random({1, 2, 3});
  std::array<std::uint8_t, 7> out{};
  ASSERT_TRUE(random.Fill(out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 7>{1, 2, 3, 1, 2, 3, 1}));
  // The second argument makes Fill fail with that text, so a test can reach a caller's error path
  // without a failing kernel source.
  RepeatingRandom broken({}, "reading the random source: no entropy");
  auto failed = broken.Fill(out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reading the random source: no entropy");
}

}  // namespace
}  // namespace tallywise::base
