// ulid.hpp: record identifiers, 26-character ULID texts.
//
// An identifier is 16 bytes: the creation time as a 48-bit count of milliseconds since the Unix
// epoch (big-endian), then 10 bytes from one seeded, deterministic byte stream. Its text form is
// Crockford's base32, so text order equals time order to the millisecond.
//
// Example:
//   auto ids = tallywise::ulid::NewGenerator();  // on the system clock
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

#include "base/clock.hpp"
#include "base/random.hpp"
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

// Entropy is one continuing stream of pseudo-random bytes from a 64-bit seed (SplitMix64, each
// output taken least significant byte first). Bytes that one Fill does not take are the first
// bytes of the next. Deterministic; never fails; not thread-safe.
class Entropy final : public base::RandomSource {
 public:
  explicit Entropy(std::uint64_t seed) : state_(seed) {}
  // Fill writes the next out.size() bytes of the stream into `out`.
  [[nodiscard]] Status Fill(std::span<std::uint8_t> out) override;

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

// TimeOf is `t` as the domain's Time (offset zero).
[[nodiscard]] tallywise::Time TimeOf(base::TimePoint t);

// UlidGenerator makes identifiers. One serves the whole process.
class UlidGenerator : public tallywise::IDGenerator {
 public:
  // The generator reads `clock`, which must outlive it, and draws the random parts from
  // `random`, which it owns; nullptr selects Entropy(kSeed).
  explicit UlidGenerator(const base::Clock& clock,
                         std::unique_ptr<base::RandomSource> random = nullptr);

  // New returns a fresh identifier: the clock's time and the next 10 bytes of the random source.
  // Throws TimeTooBig, consuming no bytes, when the time is out of range; the generator stays
  // usable. Throws std::runtime_error("ulid: " + the source's error) when the random source
  // fails (Entropy never does). Thread-safe: a mutex guards the draw, so no two identifiers
  // share stream bytes.
  [[nodiscard]] std::string New() override;

 private:
  const base::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<base::RandomSource> random_;  // guarded by mutex_
};

// NewGenerator returns a generator on `clock` (which must outlive it) seeded with kSeed. Never
// fails; the error side exists so that start-up can check it like every other step.
[[nodiscard]] tallywise::Result<std::unique_ptr<UlidGenerator>> NewGenerator(
    const base::Clock& clock = base::SystemClock());

}  // namespace tallywise::ulid
