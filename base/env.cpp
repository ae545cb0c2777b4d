/*
 * Binds the system's parts into one shared Env on first use.
 */
#include "base/env.hpp"

namespace tallywise::base {

const Env& ProcessEnv() {
  static const Env env{SystemClock(), SystemMonotonicClock(), SystemEnvironment(),
                       SystemRandom(), StandardStreams()};
  return env;
}

}  // namespace tallywise::base
