// The run mode as start-up reads it from the environment.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fakes.hpp"
#include "server/engine/engine.hpp"

namespace tallywise::server {
namespace {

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
    base::FakeEnvironment environment;
    if (c.value) environment.Set("TALLYWISE_MODE", *c.value);
    InitMode(environment);
    EXPECT_EQ(RunMode(), c.want) << c.name;
  }
  SetMode(Mode::kDebug);
}

TEST(InitMode, UnknownModeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"Release", "fast", " debug"}) {
    const base::FakeEnvironment environment({{"TALLYWISE_MODE", value}});
    EXPECT_EXIT(InitMode(environment), testing::ExitedWithCode(2),
                "panic: tallywise mode unknown: " + std::string(value) +
                    " \\(available mode: debug release test\\)")
        << value;
  }
}

}  // namespace
}  // namespace tallywise::server
