// The run mode as start-up reads it from the environment.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fakes.hpp"
#include "server/engine/engine.hpp"

namespace tallywise::server {
namespace {

// The Env InitMode is handed; debug lines keep going to it, so it lives as long as the process.
base::FakeEnv& fakeEnv() {
  static base::FakeEnv* env = new base::FakeEnv();
  return *env;
}

TEST(InitMode, ReadsTheModeVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
    Mode want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, Mode::kDebug},
      {"empty", "", Mode::kDebug},
      {"debug", "debug", Mode::kDebug},
      {"release", "release", Mode::kRelease},
      {"test", "test", Mode::kTest},
  };
  for (const Case& c : cases) {
    SetMode(c.want == Mode::kDebug ? Mode::kRelease : Mode::kDebug);  // a different start
    base::FakeEnv& fake = fakeEnv();
    // The fake is shared by the rows and tests here, so a value set earlier would otherwise leak
    // into the unset case.
    fake.environment.Unset("TALLYWISE_MODE");
    if (c.value) fake.environment.Set("TALLYWISE_MODE", *c.value);
    InitMode(fake.env);
    EXPECT_EQ(RunMode(), c.want) << c.name;
  }
  // The mode is process-wide, so later tests get the initial one back.
  SetMode(Mode::kDebug);
}

TEST(InitMode, DebugLinesGoToTheEnvsLogInDebugModeOnly) {
  base::FakeEnv& fake = fakeEnv();
  fake.environment.Set("TALLYWISE_MODE", "debug");
  InitMode(fake.env);
  (void)fake.log.TakeOut();
  DebugPrint("one");
  // Already ends in a newline, so DebugPrint adds none, whereas "one" gets its newline there.
  DebugPrint("two\n");
  SetMode(Mode::kRelease);
  DebugPrint("not shown");
  SetMode(Mode::kDebug);
  EXPECT_EQ(fake.log.TakeOut(), "[tallywise-debug] one\n[tallywise-debug] two\n");
  EXPECT_EQ(fake.log.Err(), "");
}

// Names must match exactly: a capital letter or a leading space is enough to make InitMode panic,
// which exits with status 2.
TEST(InitMode, UnknownModeEndsTheProcess) {
  // This style starts the test binary afresh for each child instead of only forking, so threads of
  // the parent cannot leave locks held in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"Release", "fast", " debug"}) {
    // A local fake is enough here: InitMode keeps a pointer to its log, but only in the child
    // process, which the panic ends.
    base::FakeEnv fake;
    fake.environment.Set("TALLYWISE_MODE", value);
    EXPECT_EXIT(InitMode(fake.env), testing::ExitedWithCode(2),
                "panic: tallywise mode unknown: " + std::string(value) +
                    " \\(available mode: debug release test\\)")
        << value;
  }
}

}  // namespace
}  // namespace tallywise::server
