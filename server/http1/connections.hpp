// connections.hpp: how many connections the server holds at once, and giving back the memory of
// the ones that have ended.
//
// Each connection costs one descriptor and one thread. At start the process raises its soft
// limit of open files to the hard limit (base::SetUpProcess) and the server keeps the number of
// connections below it, leaving room for the standard streams, the listener, the database pool
// and the I/O machinery, so that running out of descriptors never stops accept or a database connect. A connection over the
// cap is refused at once; the ones already held go on.
//
// Connection threads allocate from glibc's per-thread arenas; when the threads end, their freed
// memory stays inside those arenas rather than going back to the system. ConnectionSlots trims
// the heaps whenever the number of connections has fallen to half of its peak since the last
// trim (and when it reaches zero), once the threads that ended before have fully exited, so a
// burst of connections leaves next to nothing behind.
//
// A stop waits on the same count for the connections still being served.
//
// Example:
//   ConnectionSlots slots(ConnectionCap(base::OpenFilesLimit()));
//   if (!slots.TryAcquire()) { refuse(socket); continue; }
//   ... on the connection's thread, after all its objects are gone: slots.Release();
//   ... when stopping: std::size_t left = slots.WaitForNone(deadline);
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace tallywise::server {

// Descriptors kept free for everything that is not a client connection: standard streams,
// listeners, the 20 database connections, the I/O context's own descriptors and a margin.
inline constexpr std::size_t kReservedDescriptors = 64;

// ConnectionCap is the most connections held at once under a descriptor limit: the limit less
// kReservedDescriptors, and at least 1.
[[nodiscard]] std::size_t ConnectionCap(std::size_t descriptorLimit);

// ConnectionSlots counts the connections being served. Thread-safe.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t cap) : cap_(cap) {}

  // TryAcquire takes a slot for a new connection; false when `cap` are already held. Called by
  // the accepting thread only.
  [[nodiscard]] bool TryAcquire();

  // Release gives a slot back when a connection has ended and its memory has been freed, as
  // the last thing its thread does; may trim the heaps (see the file comment). Connection
  // threads are made joinable: each ending one joins the thread that ended before it, and the
  // last one is joined by the next. Called on the connection's own thread.
  void Release();

  // Cancel gives back a slot whose connection never got a thread. Called by the accepting
  // thread only.
  void Cancel();

  // Live is the number of slots held now.
  [[nodiscard]] std::size_t Live() const;

  // WaitForNone blocks until every acquired slot has been cancelled or released, its Release
  // returned to its last step included, or until `deadline`; returns how many are still busy
  // (0 unless the deadline came first). Thread-safe.
  [[nodiscard]] std::size_t WaitForNone(std::chrono::steady_clock::time_point deadline);

  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

 private:
  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::size_t live_ = 0;
  // Slots acquired whose Release or Cancel has not finished; a stop waits for none.
  std::size_t busy_ = 0;
  std::condition_variable none_;
  // The most connections held at once since the heaps were last trimmed.
  std::size_t peakSinceTrim_ = 0;
  // The most connections held at once since none was held.
  std::size_t peakSinceIdle_ = 0;
  // The thread of the connection that ended last, not yet joined.
  std::optional<pthread_t> lastEnded_;

  void finish();
};

}  // namespace tallywise::server
