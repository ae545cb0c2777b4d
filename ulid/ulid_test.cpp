/*
 * Exercises the ULID encoder and generator by splitting each 26-character identifier into 10
 * timestamp characters and 16 random ones. A settable clock fixes the timestamp, while a fresh
 * Entropy built from kSeed replays the bytes that a generator from NewGenerator should have drawn.
 * Each identifier takes 10 bytes of that stream, so the tests can say which bytes belong to which
 * identifier. The clock is declared before its generator and so outlives it, and calling Set on it
 * between two identifiers changes the next timestamp.
 */
#include "ulid/ulid.hpp"

#include <gtest/gtest.h>

#include "base/fakes.hpp"

#include <algorithm>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using tallywise::Time;
using namespace tallywise::ulid;

// The position of a character is its 5-bit value, so 'G' is 16 and 'Z' is 31. The characters
// ascend in ASCII too, which makes text order agree with numeric order.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kFirstRandomPart = "M8BDG04XGSC1CGJH";

// The instant `t` as a FakeClock's time since the epoch (to the microsecond; offsets dropped).
std::chrono::microseconds At(Time t) {
  // The division drops the part below a microsecond: 385999999 ns becomes 385999 us.
  return std::chrono::seconds(t.seconds) + std::chrono::microseconds(t.nanos / 1000);
}

class FixedClock final : public tallywise::base::Clock {
 public:
  explicit FixedClock(Time t) : fake_(At(t)) {}
  tallywise::base::TimePoint Now() const override { return fake_.Now(); }
  void Set(Time t) { fake_.Set(At(t)); }

 private:
  tallywise::base::FakeClock fake_;
};

// Decode reads base32 characters back into an integer (at most 64 bits' worth).
std::uint64_t DecodeInt(std::string_view text) {
  std::uint64_t v = 0;
  // Each character shifts in 5 bits, so 12 characters (60 bits) fit in full and a 13th would push
  // bits off the top. A character outside the alphabet makes find return npos, which sets every
  // bit, so callers pass valid text.
  for (char c : text) v = (v << 5) | kAlphabet.find(c);
  return v;
}

// RandomPart returns the 10 bytes behind the last 16 characters.
std::vector<std::uint8_t> RandomPart(std::string_view id) {
  // Eight characters carry 40 bits, exactly 5 bytes, so cutting the 16 characters in half also
  // falls on a byte boundary and neither half overflows 64 bits.
  std::uint64_t hi = DecodeInt(id.substr(10, 8));  // 40 bits
  std::uint64_t lo = DecodeInt(id.substr(18, 8));  // 40 bits
  std::vector<std::uint8_t> out;
  for (int i = 4; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(hi >> (8 * i)));
  for (int i = 4; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(lo >> (8 * i)));
  return out;
}

// Lays the two halves out big-endian, hi first, so Raw(0, 1) sets only the last bit of the last
// byte.
std::array<std::uint8_t, 16> Raw(std::uint64_t hi, std::uint64_t lo) {
  std::array<std::uint8_t, 16> raw{};
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(hi >> (8 * (7 - i)));
  for (int i = 0; i < 8; ++i) raw[8 + i] = static_cast<std::uint8_t>(lo >> (8 * (7 - i)));
  return raw;
}

// Ramp(first) puts the values first, first+1, ... first+11 into the twelve lowest 5-bit groups,
// the highest value in the lowest group.
std::uint64_t Ramp(std::uint64_t first) {
  std::uint64_t v = 0;
  // Group i gets first + 11 - i: Ramp(20) puts 31 in group 0 and 20 in group 11, which reads as M
  // to Z from left to right. A first above 20 would overflow a 5-bit group and spill into its
  // neighbour.
  for (std::uint64_t i = 0; i < 12; ++i) v |= (first + 11 - i) << (5 * i);
  return v;
}

TEST(Ulid, EncodesAsCrockfordBase32) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 16> raw;
    std::string_view text;
  };
  // 26 characters hold 130 bits for 128 bits of input, so the first character carries only three:
  // all ones starts with 7 and the top bit alone gives 4. Bit 64 is bit 4 of the group 12 places
  // from the right, hence a G.
  const Case cases[] = {
      {"zero", Raw(0, 0), "00000000000000000000000000"},
      {"all ones", Raw(~0ULL, ~0ULL), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"lowest bit", Raw(0, 1), "00000000000000000000000001"},
      {"top bit", Raw(1ULL << 63, 0), "40000000000000000000000000"},
      {"bit 64 crosses the halves", Raw(1, 0), "0000000000000G000000000000"},
      {"digits", Raw(0, Ramp(0)), "000000000000000123456789AB"},
      {"letters skip I L O U", Raw(0, Ramp(20)), "00000000000000MNPQRSTVWXYZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.raw), c.text) << c.name;
  }
  // The published example: timestamp 1469918176385 encodes as "01ARYZ6S41".
  std::array<std::uint8_t, 16> raw{};
  std::uint64_t ms = 1469918176385;
  // The timestamp fills the first 6 bytes, most significant first; the random bytes stay zero and
  // substr cuts them off.
  for (int i = 0; i < 6; ++i) raw[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  EXPECT_EQ(Encode(raw).substr(0, 10), "01ARYZ6S41");
}

TEST(Ulid, TimestampFromClock) {
  struct Case {
    const char* name;
    Time now;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"epoch", {0, 0, 0}, 0},
      {"fraction truncated", {1469918176, 385999999, 0}, 1469918176385},
      {"largest", {281474976710, 655000000, 0}, kMaxTime},
  };
  for (const Case& c : cases) {
    const FixedClock clock(c.now);
    auto ids = NewGenerator(clock);
    ASSERT_TRUE(ids);
    std::string id = (*ids)->New();
    ASSERT_EQ(id.size(), 26u) << c.name;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(),
                            [](char ch) { return kAlphabet.find(ch) != std::string_view::npos; }))
        << c.name << ": " << id;
    EXPECT_LE(id[0], '7') << c.name;
    EXPECT_EQ(DecodeInt(std::string_view(id).substr(0, 10)), c.ms) << c.name;
  }
  // The domain's times carry an offset; the timestamp ignores it.
  EXPECT_EQ(Timestamp(Time{1700000000, 1000000, 3600}), 1700000000001u);
  // The round trip works at microsecond precision, so the value chosen has no nanoseconds below
  // that.
  EXPECT_EQ(TimeOf(tallywise::base::TimePoint(At(Time{1469918176, 385999000, 0}))),
            (Time{1469918176, 385999000, 0}));
  // One microsecond before the epoch must round down to second -1 with a positive fraction, not to
  // second 0 with a negative one.
  EXPECT_EQ(TimeOf(tallywise::base::TimePoint(std::chrono::microseconds(-1))),
            (Time{-1, 999999000, 0}));
}

TEST(Ulid, TimeTooBigConsumesNothing) {
  const Time bad[] = {
      {-1, 999000000, 0},          // one millisecond before 1970
      {Time::kZeroSeconds, 0, 0},  // the zero instant
      {281474976710, 656000000, 0},  // one past the largest
  };
  for (const Time& t : bad) {
    FixedClock clock(t);
    auto ids = NewGenerator(clock);
    ASSERT_TRUE(ids);
    try {
      (void)(*ids)->New();
      ADD_FAILURE() << "no exception for seconds=" << t.seconds;
    } catch (const TimeTooBig& e) {
      EXPECT_STREQ(e.what(), "ulid: time too big");
    }
    // The failed call took no bytes: the next identifier starts the stream.
    clock.Set({1700000000, 0, 0});
    std::vector<std::uint8_t> first(10);
    // A new Entropy with the same seed starts at byte 0, so a match shows that the generator's own
    // stream had not moved.
    ASSERT_TRUE(Entropy(static_cast<std::uint64_t>(kSeed)).Fill(first));
    EXPECT_EQ(RandomPart((*ids)->New()), first);
  }
}

TEST(Ulid, IdentifiersDrawOneContinuingStream) {
  const FixedClock clock(Time{1700000000, 0, 0});
  auto ids = NewGenerator(clock);
  ASSERT_TRUE(ids);
  std::vector<std::uint8_t> drawn;
  std::string previous;
  for (int i = 0; i < 5; ++i) {
    std::string id = (*ids)->New();
    if (i > 0) {
      EXPECT_EQ(id.substr(0, 10), previous.substr(0, 10)) << "same millisecond";
    }
    auto part = RandomPart(id);
    drawn.insert(drawn.end(), part.begin(), part.end());
    previous = id;
  }
  // Five identifiers of 10 bytes each.
  std::vector<std::uint8_t> stream(50);
  ASSERT_TRUE(Entropy(static_cast<std::uint64_t>(kSeed)).Fill(stream));
  EXPECT_EQ(drawn, stream);

  // Reads of any size cut the same stream.
  Entropy pieces(static_cast<std::uint64_t>(kSeed));
  std::vector<std::uint8_t> joined;
  // The sizes add up to 50, the length of stream. Odd sizes such as 1, 7 and 3 would expose a
  // source that discards leftover bytes between reads.
  for (std::size_t n : {1u, 7u, 8u, 3u, 31u}) {
    std::vector<std::uint8_t> piece(n);
    ASSERT_TRUE(pieces.Fill(piece));
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(joined, stream);
}

TEST(Ulid, FirstRandomPartIsTheSameEveryRun) {
  // Pinned: a change here means every deployment's identifiers change their random parts.
  const FixedClock clock(Time{0, 0, 0});
  auto ids = NewGenerator(clock);
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)->New().substr(10), std::string(kFirstRandomPart));
}

TEST(Ulid, LaterMillisecondSortsLater) {
  FixedClock clock(Time{1700000000, 999000000, 0});
  auto ids = NewGenerator(clock);
  ASSERT_TRUE(ids);
  std::string a = (*ids)->New();
  clock.Set({1700000001, 0, 0});
  std::string b = (*ids)->New();
  // The timestamps differ by one millisecond (1700000000999 and 1700000001000) and lead the text,
  // so they decide the comparison before the random parts are reached.
  EXPECT_LT(a, b);
}

// The random parts are the source's bytes; a failing source fails the identifier, not the
// generator.
TEST(Ulid, RandomPartsComeFromTheSource) {
  const FixedClock clock(Time{0, 0, 0});
  auto counting = std::make_unique<tallywise::base::RepeatingRandom>(
      std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  UlidGenerator ids(clock, std::move(counting));
  EXPECT_EQ(RandomPart(ids.New()), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The 12-byte source wraps around: the second identifier takes the remaining 10 and 11, then
  // starts again at 0.
  EXPECT_EQ(RandomPart(ids.New()), (std::vector<std::uint8_t>{10, 11, 0, 1, 2, 3, 4, 5, 6, 7}));

  UlidGenerator broken(clock, std::make_unique<tallywise::base::RepeatingRandom>(
                                  std::vector<std::uint8_t>{}, "no entropy"));
  try {
    (void)broken.New();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ulid: no entropy");
  }
}

TEST(Ulid, ManyThreadsNeverShareAnIdentifier) {
  auto ids = NewGenerator();
  ASSERT_TRUE(ids);
  constexpr int kThreads = 8, kEach = 5000;
  // Sized before any thread starts, so each thread appends only to its own list and the generator
  // is the one object they all change.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back((*ids)->New());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> parts;
  for (const auto& list : made) {
    // Only the random parts are compared, since whole identifiers could differ by their timestamps
    // alone and hide a repeated draw.
    for (const auto& id : list) EXPECT_TRUE(parts.insert(id.substr(10)).second) << id;
  }
  // Together the threads took exactly the first bytes of the stream, each piece whole.
  std::vector<std::uint8_t> stream(10 * kThreads * kEach);
  ASSERT_TRUE(Entropy(static_cast<std::uint64_t>(kSeed)).Fill(stream));
  std::unordered_set<std::string> expected;
  // Cuts the stream at multiples of 10 and encodes each piece as a random part under a zero
  // timestamp. Sets are compared because the order in which threads get their pieces is not fixed;
  // a draw mixed between two threads would yield a part that is not in the expected set.
  for (std::size_t i = 0; i < stream.size(); i += 10) {
    std::array<std::uint8_t, 16> raw{};
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(i), 10, raw.begin() + 6);
    expected.insert(Encode(raw).substr(10));
  }
  EXPECT_EQ(parts, expected);
}

}  // namespace
