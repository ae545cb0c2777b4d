#include "server/liveconnections.hpp"

namespace tallywise::server {

void LiveConnections::Enter() {
  const std::lock_guard lock(mutex_);
  ++count_;
}

void LiveConnections::Leave() {
  // Notified under the lock: a waiter that then destroys this object cannot do so before the
  // leaving thread has let go of it.
  const std::lock_guard lock(mutex_);
  if (--count_ == 0) none_.notify_all();
}

std::size_t LiveConnections::Count() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

std::size_t LiveConnections::WaitForNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  none_.wait_until(lock, deadline, [this] { return count_ == 0; });
  return count_;
}

}  // namespace tallywise::server
