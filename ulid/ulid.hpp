// ulid.hpp: record identifiers, 26-character ULID texts.
//
// An identifier is 16 bytes: the creation time as a 48-bit count of milliseconds since the Unix
// epoch (big-endian), then 10 bytes from one seeded, deterministic byte stream. Its text form is
// Crockford's base32, so text order equals time order to the millisecond.
//
// Example:
//   auto ids = tallywise::ulid::NewGenerator();
//   if (!ids) return Fail(ids.error());
//   std::string id = (*ids)->New();  // e.g. "01HQ3V7Z8K..." (26 characters)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "tallywise.hpp"

namespace tallywise::ulid {

// The seed of every generator: the bit pattern A1B203EB3D1A0000, fixed so that every run draws
// the same random parts.
inline constexpr std::int64_t kSeed = -6795364578871345152;

// The largest timestamp an identifier can hold, 2^48 - 1 milliseconds (in the year 10889).
inline constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 48) - 1;

// TimeTooBig is thrown by UlidGenerator::New when the clock lies before 1970 or beyond kMaxTime.
// what() is "ulid: time too big".
class TimeTooBig : public std::runtime_error {
 public:
  TimeTooBig() : std::runtime_error("ulid: time too big") {}
};

// Clock is the wall clock the generator reads; tests give it a fixed time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Now returns the current time (UTC seconds since the epoch and nanoseconds). Thread-safe.
  [[nodiscard]] virtual tallywise::Time Now() const = 0;
};

// SystemClock reads the system's real-time clock.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] tallywise::Time Now() const override;
};

// Entropy is one continuing stream of pseudo-random bytes from a 64-bit seed (SplitMix64, each
// output taken least significant byte first). Bytes that one Read does not take are the first
// bytes of the next. Deterministic; not thread-safe.
class Entropy {
 public:
  explicit Entropy(std::uint64_t seed) : state_(seed) {}
  // Read fills `out` with the next out.size() bytes of the stream.
  void Read(std::span<std::uint8_t> out);

 private:
  std::uint64_t state_;
  std::uint64_t current_ = 0;
  int left_ = 0;  // unused bytes of current_, taken from its low end
};

// Encode writes the 16 raw bytes as 26 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", most
// significant bits first, after two leading zero bits.
[[nodiscard]] std::string Encode(const std::array<std::uint8_t, 16>& raw);

// Timestamp is the 48-bit field of `t`: seconds * 1000 + nanos / 1'000'000, computed modulo
// 2^64 (a time before 1970 gives a huge value). Throws TimeTooBig when it exceeds kMaxTime.
[[nodiscard]] std::uint64_t Timestamp(const tallywise::Time& t);

// UlidGenerator makes identifiers. One serves the whole process.
class UlidGenerator : public tallywise::IDGenerator {
 public:
  // The generator reads `clock`, which it shares.
  explicit UlidGenerator(std::shared_ptr<const Clock> clock);

  // New returns a fresh identifier: the clock's time and the next 10 bytes of the stream.
  // Throws TimeTooBig, consuming no bytes, when the time is out of range; the generator stays
  // usable. Thread-safe: a mutex guards the draw, so no two identifiers share stream bytes.
  [[nodiscard]] std::string New() override;

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  Entropy entropy_;  // guarded by mutex_
};

// NewGenerator returns a generator on the system clock seeded with kSeed. Never fails; the
// error side exists so that start-up can check it like every other step.
[[nodiscard]] tallywise::Result<std::unique_ptr<UlidGenerator>> NewGenerator();

// NewGenerator(clock) is the same on another clock, for tests.
[[nodiscard]] tallywise::Result<std::unique_ptr<UlidGenerator>> NewGenerator(
    std::shared_ptr<const Clock> clock);

}  // namespace tallywise::ulid
