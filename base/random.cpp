#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace tallywise::base {
namespace {

class KernelRandom final : public RandomSource {
 public:
  Status Fill(std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    while (filled < out.size()) {
      // Reads of up to 256 bytes return whole once the pool is ready; longer ones may be cut
      // short, and a signal may interrupt a read that has to wait.
      const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string("reading the random source: ") + std::strerror(errno));
      filled += static_cast<std::size_t>(n);
    }
    return {};
  }
};

class MersenneRandom final : public RandomSource {
 public:
  MersenneRandom() : engine_(std::random_device{}()) {}

  Status Fill(std::span<std::uint8_t> out) override {
    std::uint64_t bits = 0;
    int left = 0;
    for (std::uint8_t& byte : out) {
      if (left == 0) {
        bits = engine_();
        left = 8;
      }
      byte = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      --left;
    }
    return {};
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace

RandomSource& SystemRandom() {
  static KernelRandom source;
  return source;
}

RandomSource& ThreadRandom() {
  thread_local MersenneRandom source;
  return source;
}

}  // namespace tallywise::base
