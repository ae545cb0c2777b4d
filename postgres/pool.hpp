// pool.hpp: the bounded set of server connections shared by all threads.
//
// At most `size` connections are in use at once. A thread that finds all of them in use first
// watches for a free slot for a moment (a few microseconds), then waits in line. When a
// connection (or, when it was dropped, its slot) comes back, the thread that has waited longest
// is woken, and it alone; a running thread that asks in the meantime may take that slot first
// (a connection handed to a sleeping thread would sit idle until that thread runs), and the
// woken thread then keeps its place at the front. Among waiting threads the order is first come,
// first served. Acquire takes the idle connection the calling thread returned last when it is
// still idle, else the one returned most recently. New connections are opened on demand and
// started before their first statement. Connections are never closed for age or idleness.
//
// Example:
//   Pool pool(settings, PoolOptions{});
//   auto conn = pool.Acquire();
//   if (!conn) return Fail(conn.error());
//   auto rows = (*conn)->Query("SELECT 1", nullptr);
//   pool.Release(std::move(*conn), rows ? nullptr : &rows.error());
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "postgres/conn.hpp"
#include "tallywise.hpp"

namespace tallywise::postgres {

struct PoolOptions {
  std::ptrdiff_t size = 20;
  std::chrono::milliseconds acquireTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
};

class Pool {
 public:
  Pool(Settings settings, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // No thread may be inside Acquire or hold a connection. Terminates the idle connections.
  ~Pool();

  // Acquire returns a started connection: an idle one, or a new one. Waits (see above) while
  // all are in use and fails with
  // "pg: connection pool timeout" when acquireTimeout passes first; fails with the network
  // error when connecting fails, or with the start-up error. On failure no slot stays taken.
  // Thread-safe. Every success must be followed by exactly one Release.
  [[nodiscard]] Result<std::unique_ptr<Conn>> Acquire();

  // Release hands a connection back after a statement that ended with `outcome`. It is kept
  // for reuse unless the outcome was a fatal server error or any failure other than a server
  // error or the no-rows/multiple-rows outcomes, or the connection is broken or holds unread
  // input; a dropped connection is terminated and closed. Then the slot is freed and the
  // longest-waiting thread woken. Thread-safe.
  void Release(std::unique_ptr<Conn> conn, const Error* outcome);

  // Waiting is the number of threads queued in Acquire right now. Thread-safe.
  [[nodiscard]] std::size_t Waiting() const;

 private:
  struct Waiter;
  // The idle connection to reuse, or null when none is idle. mutex_ held.
  std::unique_ptr<Conn> takeIdle();
  // Opens and starts a connection for a slot the caller holds; gives the slot up on failure.
  Result<std::unique_ptr<Conn>> open();
  // Gives a slot back, with `conn` (when not null) as the newest idle connection, and wakes
  // the first in line.
  void passOn(std::unique_ptr<Conn> conn);
  // The first in line, marked woken, when a slot is free; else null. mutex_ held.
  Waiter* firstToWake();
  // Wakes a waiter that firstToWake returned (null: nobody), after mutex_ is let go.
  static void wake(Waiter* waiter);

  Settings settings_;
  PoolOptions options_;
  mutable std::mutex mutex_;  // guards everything below; held only for a few instructions
  std::ptrdiff_t freeSlots_;
  std::atomic<std::ptrdiff_t> freeHint_;  // freeSlots_, for watching without the lock
  std::vector<std::unique_ptr<Conn>> idle_;  // back is the newest
  Waiter* first_ = nullptr;  // the queue of waiting threads, oldest first
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
};

}  // namespace tallywise::postgres
