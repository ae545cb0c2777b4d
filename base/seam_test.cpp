// The real implementations of the seam, and the fakes tests put in their place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/environment.hpp"
#include "base/fakes.hpp"
#include "base/logsink.hpp"
#include "base/process.hpp"
#include "base/random.hpp"

namespace tallywise::base {
namespace {

using std::chrono::seconds;

TEST(SystemEnvironment, ReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_TEST", "a value = with blanks", 1), 0);
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_TEST"), "a value = with blanks");
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_TEST", "", 1), 0);
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_TEST"), "");
  ASSERT_EQ(::unsetenv("TALLYWISE_SEAM_TEST"), 0);
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_TEST"), std::nullopt);
  // A name is looked up whole, not as a prefix of a longer one.
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_TEST_LONGER", "x", 1), 0);
  EXPECT_EQ(SystemEnvironment().Get(std::string_view("TALLYWISE_SEAM_TEST_LONGER", 19)),
            std::nullopt);
  ASSERT_EQ(::unsetenv("TALLYWISE_SEAM_TEST_LONGER"), 0);
}

TEST(SystemEnvironment, RemoveTakesTheVariableAndItsBytes) {
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_SECRET", "hunter2", 1), 0);
  ASSERT_EQ(::setenv("TALLYWISE_SEAM_SECRET_LONGER", "kept", 1), 0);
  const char* value = ::getenv("TALLYWISE_SEAM_SECRET");
  ASSERT_NE(value, nullptr);
  const char* entry = value - sizeof("TALLYWISE_SEAM_SECRET");  // the "NAME=" before it

  SystemEnvironment().Remove("TALLYWISE_SEAM_SECRET");
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_SECRET"), std::nullopt);
  EXPECT_EQ(std::string(entry, sizeof("TALLYWISE_SEAM_SECRET=hunter2") - 1),
            std::string(sizeof("TALLYWISE_SEAM_SECRET=hunter2") - 1, '\0'))
      << "the entry's bytes are overwritten";
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_SECRET_LONGER"), "kept");
  SystemEnvironment().Remove("TALLYWISE_SEAM_SECRET_LONGER");
  EXPECT_EQ(SystemEnvironment().Get("TALLYWISE_SEAM_SECRET_LONGER"), std::nullopt);
  SystemEnvironment().Remove("TALLYWISE_SEAM_NEVER_SET");  // nothing to do, no harm

  FakeEnvironment fake({{"A", "1"}, {"AB", "2"}});
  fake.Remove("A");
  EXPECT_EQ(fake.Get("A"), std::nullopt);
  EXPECT_EQ(fake.Get("AB"), "2");
}

TEST(SystemEnvironment, TellsTerminalsFromOtherDescriptors) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);

  EXPECT_TRUE(SystemEnvironment().IsTerminal(terminal));
  EXPECT_FALSE(SystemEnvironment().IsTerminal(fds[1]));
  EXPECT_FALSE(SystemEnvironment().IsTerminal(devNull));
  EXPECT_FALSE(SystemEnvironment().IsTerminal(-1));
  for (int fd : {terminal, master, fds[0], fds[1], devNull}) ::close(fd);
}

TEST(SystemClock, ReadsTheRealTimeClock) {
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

TEST(SystemMonotonicClock, NeverGoesBack) {
  MonotonicClock::TimePoint last = SystemMonotonicClock().Now();
  for (int i = 0; i < 1000; ++i) {
    const MonotonicClock::TimePoint now = SystemMonotonicClock().Now();
    EXPECT_LE(last, now);
    last = now;
  }
}

TEST(StandardStreams, WriteToTheirDescriptors) {
  // Standard error is pointed at a pipe for the moment of the write.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ProcessEnv().log.Write(LogStream::kErr, "to the error stream\n");
  ASSERT_GE(::dup2(saved, STDERR_FILENO), 0);
  ::close(saved);
  ::close(fds[1]);
  char buffer[64] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "to the error stream\n");
}

TEST(SetUpProcess, IgnoresSigpipeAndRaisesTheOpenFilesLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max > 256) {  // start below the hard limit, so that raising shows
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(OpenFilesLimit(), 256u);
  }
  SetUpProcess();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (after.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(OpenFilesLimit(), after.rlim_cur);
  }
  struct sigaction action{};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

TEST(FakeClock, SecondsDropTheFractionTowardsThePast) {
  struct Case {
    const char* name;
    std::chrono::microseconds sinceEpoch;
    std::int64_t want;
  };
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
    ASSERT_TRUE(source.Fill(draw)) << name;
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
  EXPECT_NE(std::vector<std::uint8_t>(large.end() - 64, large.end()),
            std::vector<std::uint8_t>(64, 0));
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
  other.join();
  ASSERT_TRUE(ThreadRandom().Fill(mine));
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

  RepeatingRandom random({1, 2, 3});
  std::array<std::uint8_t, 7> out{};
  ASSERT_TRUE(random.Fill(out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 7>{1, 2, 3, 1, 2, 3, 1}));
  RepeatingRandom broken({}, "reading the random source: no entropy");
  auto failed = broken.Fill(out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reading the random source: no entropy");

  FakeEnv fake;
  fake.monotonic.Advance(std::chrono::milliseconds(3));
  EXPECT_EQ(fake.env.monotonic.Now().time_since_epoch(), std::chrono::milliseconds(3));
  fake.env.log.Write(LogStream::kOut, "a");
  fake.env.log.Write(LogStream::kErr, "b");
  fake.env.log.Write(LogStream::kOut, "c");
  EXPECT_EQ(fake.log.Out(), "ac");
  EXPECT_EQ(fake.log.TakeErr(), "b");
  EXPECT_EQ(fake.log.Err(), "");
  EXPECT_EQ(fake.env.wall.UnixSeconds(), 1'714'568'645);
}

}  // namespace
}  // namespace tallywise::base
