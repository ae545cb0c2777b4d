#include "server/connections.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

namespace tallywise::server {
namespace {

constexpr std::size_t kTrimMinimumDrop = 32;

}  // namespace

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1) / 2;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t ConnectionCap(std::size_t descriptorLimit) {
  if (descriptorLimit <= kReservedDescriptors) return 1;
  return descriptorLimit - kReservedDescriptors;
}

bool ConnectionSlots::TryAcquire() {
  const std::size_t live = live_.load(std::memory_order_relaxed);
  if (live >= cap_) return false;
  live_.fetch_add(1, std::memory_order_relaxed);
  // Only the accepting thread raises the peak, so a plain compare is enough here; Release may
  // lower it concurrently, which at worst delays one trim.
  if (live + 1 > peakSinceTrim_.load(std::memory_order_relaxed)) {
    peakSinceTrim_.store(live + 1, std::memory_order_relaxed);
  }
  return true;
}

void ConnectionSlots::Release() {
  const std::size_t live = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t peak = peakSinceTrim_.load(std::memory_order_relaxed);
  // Trimming walks every arena, so it runs once per halving of the connection count (and when
  // none is left), never once per connection; a drop of fewer than kTrimMinimumDrop
  // connections leaves too little behind to be worth a trim.
  if (peak < live + kTrimMinimumDrop) return;
  if (live != 0 && live > peak / 2) return;
  if (!peakSinceTrim_.compare_exchange_strong(peak, live, std::memory_order_relaxed)) return;
  (void)::malloc_trim(0);
}

}  // namespace tallywise::server
