// random.hpp: sources of random bytes.
//
// Code that draws random bytes takes a RandomSource: the password salt the system's
// cryptographic source, a multipart boundary the cheap per-thread one, identifiers their own
// seeded stream (ulid/). Tests pass a source whose bytes they know (base/fakes.hpp).
//
// Example:
//   std::array<std::uint8_t, 16> salt;
//   if (auto ok = SystemRandom().Fill(salt); !ok) return Fail(ok.error());
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace tallywise::base {

class RandomSource {
 public:
  RandomSource() = default;
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;
  virtual ~RandomSource() = default;

  // Fill writes out.size() random bytes into `out`. Fails, with a text naming the cause, only
  // when the source cannot be read; `out` is then left in an unspecified state. Whether calls
  // may come from several threads at once is up to each implementation.
  [[nodiscard]] virtual Status Fill(std::span<std::uint8_t> out) = 0;
};

// SystemRandom is the kernel's cryptographic random source (getrandom(2)), for secrets such as
// salts. The returned object lives for the whole process; thread-safe. Fails with
// "reading the random source: <errno text>".
[[nodiscard]] RandomSource& SystemRandom();

// ThreadRandom is a fast, non-cryptographic source for bytes that protect no secret (a multipart
// boundary): a 64-bit Mersenne Twister per thread, seeded from the system's random device when
// the thread first uses it. The returned object belongs to the calling thread, lives as long as
// that thread and must not be handed to another. Never fails.
[[nodiscard]] RandomSource& ThreadRandom();

}  // namespace tallywise::base
