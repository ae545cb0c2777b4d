// env.hpp: the one seam between the program and the operating system.
//
// An Env gathers what the program reads from or hands to the system: the wall clock (times
// shown to people and put into tokens), the monotonic clock (durations and deadlines, which a
// change of the system time must not bend), the process's environment, the cryptographic random
// source and the sink of the process's own output. main takes ProcessEnv() once and hands it
// down; tests build a FakeEnv (base/fakes.hpp) and hand down its Env instead.
//
// Example:
//   const base::Env& env = base::ProcessEnv();
//   auto config = config::LoadConfig(env.environment);
//   env.log.Write(base::LogStream::kErr, "stopping\n");
#pragma once

#include "base/clock.hpp"
#include "base/environment.hpp"
#include "base/logsink.hpp"
#include "base/random.hpp"

namespace tallywise::base {

// Env refers to its parts; whoever makes one keeps them alive as long as the Env is used.
// Every part is thread-safe.
struct Env {
  const Clock& wall;
  const MonotonicClock& monotonic;
  const Environment& environment;
  RandomSource& random;
  LogSink& log;
};

// ProcessEnv is the real system: SystemClock(), SystemMonotonicClock(), SystemEnvironment(),
// SystemRandom() and StandardStreams(). Lives for the whole process; thread-safe.
[[nodiscard]] const Env& ProcessEnv();

}  // namespace tallywise::base
