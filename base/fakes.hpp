// fakes.hpp: stand-ins for the operating-system seam, for tests.
//
// Example:
//   base::FakeEnvironment environment({{"TALLYWISE_MODE", "release"}});
//   base::FakeClock clock(std::chrono::seconds(1'700'000'000));
//   clock.Advance(std::chrono::hours(72));
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/environment.hpp"
#include "base/random.hpp"

namespace tallywise::base {

// FakeEnvironment holds exactly the variables it was given; no descriptor is a terminal unless
// named. Not thread-safe while being changed.
class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables = {},
                  std::set<int> terminals = {})
      : variables_(variables), terminals_(std::move(terminals)) {}

  std::optional<std::string> Get(std::string_view name) const override {
    auto it = variables_.find(std::string(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }
  bool IsTerminal(int fd) const override { return terminals_.contains(fd); }
  void Remove(std::string_view name) override { variables_.erase(std::string(name)); }

  void Set(std::string name, std::string value) { variables_[std::move(name)] = std::move(value); }
  void Unset(const std::string& name) { variables_.erase(name); }

 private:
  std::map<std::string, std::string> variables_;
  std::set<int> terminals_;
};

// FakeClock shows the time it was set to until it is set or advanced again. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::microseconds sinceEpoch) : sinceEpoch_(sinceEpoch.count()) {}

  TimePoint Now() const override {
    return TimePoint(std::chrono::microseconds(sinceEpoch_.load(std::memory_order_relaxed)));
  }
  void Set(std::chrono::microseconds sinceEpoch) {
    sinceEpoch_.store(sinceEpoch.count(), std::memory_order_relaxed);
  }
  void Advance(std::chrono::microseconds by) {
    sinceEpoch_.fetch_add(by.count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> sinceEpoch_;
};

// RepeatingRandom gives the bytes it was made with, over and over, or fails with `failure`
// when that is not empty. Not thread-safe.
class RepeatingRandom final : public RandomSource {
 public:
  explicit RepeatingRandom(std::vector<std::uint8_t> bytes, std::string failure = {})
      : bytes_(std::move(bytes)), failure_(std::move(failure)) {}

  Status Fill(std::span<std::uint8_t> out) override {
    if (!failure_.empty()) return Fail(failure_);
    for (std::uint8_t& b : out) {
      b = bytes_.empty() ? 0 : bytes_[next_++ % bytes_.size()];
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::string failure_;
  std::size_t next_ = 0;
};

}  // namespace tallywise::base
