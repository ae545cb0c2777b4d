// ulid.cpp: identifier generation, the byte stream and the text form.
#include "ulid/ulid.hpp"

#include <chrono>
#include <utility>

namespace tallywise::ulid {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// SplitMix64's step: small, fast, and every seed (zero included) gives a full-period stream.
std::uint64_t NextSplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

tallywise::Time TimeOf(base::TimePoint t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return tallywise::Time{secs.count(), static_cast<std::int32_t>(nanos.count()), 0};
}

Status Entropy::Fill(std::span<std::uint8_t> out) {
  for (std::uint8_t& b : out) {
    if (left_ == 0) {
      current_ = NextSplitMix(state_);
      left_ = 8;
    }
    b = static_cast<std::uint8_t>(current_);
    current_ >>= 8;
    --left_;
  }
  return {};
}

std::string Encode(const std::array<std::uint8_t, 16>& raw) {
  // 130 bits (two zero bits, then the 128), read five at a time from the top.
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | raw[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | raw[i];
  std::string text(26, '0');
  for (int i = 25; i >= 0; --i) {
    text[i] = kAlphabet[lo & 31];
    lo = (lo >> 5) | (hi << 59);
    hi >>= 5;
  }
  return text;
}

std::uint64_t Timestamp(const tallywise::Time& t) {
  std::uint64_t ms = static_cast<std::uint64_t>(t.seconds) * 1000u +
                     static_cast<std::uint64_t>(t.nanos / 1'000'000);
  if (ms > kMaxTime) throw TimeTooBig();
  return ms;
}

UlidGenerator::UlidGenerator(const base::Clock& clock, std::unique_ptr<base::RandomSource> random)
    : clock_(clock),
      random_(random ? std::move(random)
                     : std::make_unique<Entropy>(static_cast<std::uint64_t>(kSeed))) {}

std::string UlidGenerator::New() {
  // The clock is checked first, so an out-of-range time consumes no stream bytes.
  std::uint64_t ms = Timestamp(TimeOf(clock_.Now()));
  std::array<std::uint8_t, 16> raw{};
  for (int i = 0; i < 6; ++i) raw[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  Status drawn;
  {
    std::lock_guard lock(mutex_);
    drawn = random_->Fill(std::span(raw).subspan(6));
  }
  if (!drawn) throw std::runtime_error("ulid: " + drawn.error().message);
  return Encode(raw);
}

tallywise::Result<std::unique_ptr<UlidGenerator>> NewGenerator(const base::Clock& clock) {
  return std::make_unique<UlidGenerator>(clock);
}

}  // namespace tallywise::ulid
