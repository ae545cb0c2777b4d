// clock.hpp: the wall clock and the monotonic clock.
//
// Everything that reads "now" (token expiry, identifier timestamps, the Date header) takes a
// Clock; the process uses SystemClock(), tests a FakeClock (base/fakes.hpp) set to an exact time,
// so that expiry and identifier tests need no sleeping.
//
// Example:
//   const std::int64_t expires = clock.UnixSeconds() + 72 * 3600;
#pragma once

#include <chrono>
#include <cstdint>

namespace tallywise::base {

// TimePoint is a UTC time in microseconds since the Unix epoch. Its range (about 292,000 years
// either side) holds every time a test may set, such as identifier timestamps past the year
// 10889, which nanoseconds (up to 2262) do not.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Now returns the current UTC time. Implementations must be thread-safe.
  [[nodiscard]] virtual TimePoint Now() const = 0;

  // UnixSeconds returns Now() in whole seconds since the epoch, the fraction dropped (rounded
  // towards the past). Implementations may override it with a cheaper reading of the same clock.
  [[nodiscard]] virtual std::int64_t UnixSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// SystemClock is the system's real-time clock. The returned object lives for the whole process;
// thread-safe.
[[nodiscard]] const Clock& SystemClock();

// MonotonicClock measures durations and sets deadlines: it never goes back, whatever happens to
// the system time. Its readings mean nothing outside the process.
class MonotonicClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  MonotonicClock() = default;
  MonotonicClock(const MonotonicClock&) = delete;
  MonotonicClock& operator=(const MonotonicClock&) = delete;
  virtual ~MonotonicClock() = default;

  // Now returns the current reading. Implementations must be thread-safe.
  [[nodiscard]] virtual TimePoint Now() const = 0;
};

// SystemMonotonicClock is std::chrono::steady_clock (CLOCK_MONOTONIC). The returned object lives
// for the whole process; thread-safe.
[[nodiscard]] const MonotonicClock& SystemMonotonicClock();

}  // namespace tallywise::base
