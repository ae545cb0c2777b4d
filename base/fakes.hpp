// fakes.hpp: stand-ins for the operating-system seam, for tests.
//
// Example:
//   base::FakeEnvironment environment({{"TALLYWISE_MODE", "release"}});
//   base::FakeClock clock(std::chrono::seconds(1'700'000'000));
//   clock.Advance(std::chrono::hours(72));
//
//   base::FakeEnv fake;                      // every part a fake, the log sink recording
//   engine = server::Engine::Default(fake.env);
//   ... serve ...
//   EXPECT_EQ(fake.log.Out(), "[tallywise] ...\n");
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/environment.hpp"
#include "base/logsink.hpp"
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

// FakeMonotonicClock stands still until advanced. Thread-safe.
class FakeMonotonicClock final : public MonotonicClock {
 public:
  TimePoint Now() const override {
    return TimePoint(std::chrono::nanoseconds(sinceStart_.load(std::memory_order_relaxed)));
  }
  void Advance(std::chrono::nanoseconds by) {
    sinceStart_.fetch_add(by.count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> sinceStart_{0};
};

// FakeLogSink keeps what each stream was given, in order. Thread-safe.
class FakeLogSink final : public LogSink {
 public:
  void Write(LogStream stream, std::string_view text) override {
    std::lock_guard lock(mutex_);
    (stream == LogStream::kOut ? out_ : err_).append(text);
  }

  // Out and Err return everything written to that stream so far; Take* also empty it.
  [[nodiscard]] std::string Out() const { return read(out_, false); }
  [[nodiscard]] std::string Err() const { return read(err_, false); }
  [[nodiscard]] std::string TakeOut() { return read(out_, true); }
  [[nodiscard]] std::string TakeErr() { return read(err_, true); }

 private:
  std::string read(const std::string& stream, bool empty) const {
    std::lock_guard lock(mutex_);
    std::string text = stream;
    if (empty) const_cast<std::string&>(stream).clear();
    return text;
  }

  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

// FakeEnv owns one fake of each part and the Env made of them: the wall clock at
// 2024-05-01 13:04:05 UTC, the monotonic clock at its start, no variables, a random source of
// zero bytes and a recording log sink. Change the parts through their members; `env` sees them.
struct FakeEnv {
  FakeClock wall{std::chrono::seconds(1'714'568'645)};
  FakeMonotonicClock monotonic;
  FakeEnvironment environment;
  RepeatingRandom random{{0}};
  FakeLogSink log;
  Env env{wall, monotonic, environment, random, log};
};

}  // namespace tallywise::base
