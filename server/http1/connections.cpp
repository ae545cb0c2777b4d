#include "server/http1/connections.hpp"

#include <algorithm>
#include <optional>

#include "base/memory.hpp"

namespace tallywise::server {
namespace {

constexpr std::size_t kTrimMinimumDrop = 32;

}  // namespace

std::size_t ConnectionCap(std::size_t descriptorLimit) {
  if (descriptorLimit <= kReservedDescriptors) return 1;
  return descriptorLimit - kReservedDescriptors;
}

bool ConnectionSlots::TryAcquire() {
  std::lock_guard lock(mutex_);
  if (live_ >= cap_) return false;
  ++live_;
  ++busy_;
  peakSinceTrim_ = std::max(peakSinceTrim_, live_);
  peakSinceIdle_ = std::max(peakSinceIdle_, live_);
  return true;
}

void ConnectionSlots::Release() {
  std::optional<pthread_t> previous;
  {
    std::lock_guard lock(mutex_);
    --live_;
    previous = lastEnded_;
    lastEnded_ = ::pthread_self();
  }
  // The connection that ended before this one has released its slot but may still be exiting
  // (its thread-local caches go back to the heap after its last line of code). Joining it means
  // that every earlier connection thread has fully ended, so a trim now finds all their memory.
  if (previous) (void)::pthread_join(*previous, nullptr);
  bool trim;
  {
    std::lock_guard lock(mutex_);
    // Trimming walks every arena, so it runs once per halving of the connection count and once
    // when none is left after a burst, never once per connection; a burst of fewer than
    // kTrimMinimumDrop connections leaves too little behind to be worth a trim.
    if (live_ == 0) {
      trim = peakSinceIdle_ >= kTrimMinimumDrop;
      peakSinceIdle_ = 0;
    } else {
      trim = peakSinceTrim_ >= live_ + kTrimMinimumDrop && live_ <= peakSinceTrim_ / 2;
    }
    if (trim) peakSinceTrim_ = live_;
  }
  if (trim) base::ReleaseFreeMemory();
  finish();
}

void ConnectionSlots::Cancel() {
  std::lock_guard lock(mutex_);
  --live_;
  if (--busy_ == 0) none_.notify_all();
}

void ConnectionSlots::finish() {
  // Notified under the lock: a stop that wakes can return only after this thread let go.
  std::lock_guard lock(mutex_);
  if (--busy_ == 0) none_.notify_all();
}

std::size_t ConnectionSlots::WaitForNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  none_.wait_until(lock, deadline, [this] { return busy_ == 0; });
  return busy_;
}

std::size_t ConnectionSlots::Live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace tallywise::server
