// clock.hpp: the wall clock.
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

}  // namespace tallywise::base
