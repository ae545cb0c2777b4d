#include "base/clock.hpp"

#include <ctime>

namespace tallywise::base {
namespace {

class RealTimeClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  // time(2) reads the kernel's seconds without the nanosecond arithmetic of a full reading;
  // the Date header of every answer takes its time from here.
  std::int64_t UnixSeconds() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
};

class SteadyClock final : public MonotonicClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const MonotonicClock& SystemMonotonicClock() {
  static const SteadyClock clock;
  return clock;
}

const Clock& SystemClock() {
  static const RealTimeClock clock;
  return clock;
}

}  // namespace tallywise::base
