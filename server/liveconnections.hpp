// liveconnections.hpp: the count of connections being served, so that a stop can wait for them.
//
// Example:
//   live.Enter();               // before a connection's thread starts
//   ...                         // the thread serves, then as its very last step:
//   live.Leave();
//   std::size_t left = live.WaitForNone(std::chrono::steady_clock::now() + grace);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tallywise::server {

class LiveConnections {
 public:
  LiveConnections() = default;
  LiveConnections(const LiveConnections&) = delete;
  LiveConnections& operator=(const LiveConnections&) = delete;

  // Enter counts one more connection; Leave one less (each Enter is matched by one Leave).
  // Thread-safe.
  void Enter();
  void Leave();
  [[nodiscard]] std::size_t Count() const;

  // WaitForNone blocks until no connection is counted or `deadline` has passed, and returns the
  // count at that moment (0 unless the deadline passed first). Thread-safe.
  [[nodiscard]] std::size_t WaitForNone(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable none_;
  std::size_t count_ = 0;
};

}  // namespace tallywise::server
