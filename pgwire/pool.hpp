// pool.hpp: the bounded set of server connections shared by all threads.
//
// At most `size` connections are in use at once, each for one statement at a time. A thread
// that finds all of them in use and nobody in line first watches for a free slot for a moment
// (a few microseconds), then waits in line; among waiting threads the order is first come,
// first served. A connection given back while threads wait goes straight to the first in line,
// and the thread that gives it back sends that thread's statement on it: the server is at work
// on the statement while the waiting thread sleeps. For a thread in Run it also reads the reply
// when it comes within a millisecond and hands over the result, and then does the same for the
// next in line, up to a few times; so a busy connection passes from statement to statement
// without waiting for a sleeping thread to run. A slot freed by a dropped connection wakes the
// first in line, and a running thread that asks in the meantime may take it first. With nobody
// waiting, a thread takes the idle connection it returned last when it is still idle, else the
// one returned most recently. An idle connection is checked, without waiting, for a close or a
// message from the server before it is used (see Conn::PeerClosed); one that has either is
// dropped and a new one used instead. New connections are opened on demand and started before
// their first statement. Connections are never closed for age or idleness.
//
// Example:
//   Pool pool(settings, PoolOptions{});
//   auto rows = pool.Run("SELECT 1", nullptr);  // Result<std::int64_t>
//
//   auto conn = pool.Acquire("SELECT 1");  // to hold the connection while reading the reply
//   if (!conn) return Fail(conn.error());
//   auto rows = (*conn)->Receive(nullptr);
//   pool.Release(std::move(*conn), rows ? nullptr : &rows.error());
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "pgwire/conn.hpp"
#include "base/result.hpp"

namespace tallywise::pgwire {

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
  // No thread may be inside Acquire, Run or Release or hold a connection. Terminates the idle
  // connections.
  ~Pool();

  // Acquire returns a started connection, an idle one or a new one, on which `statement` has
  // been sent (Conn::Send); the caller reads the reply with Conn::Receive. Waits (see above)
  // while all are in use and fails with "pg: connection pool timeout" when acquireTimeout
  // passes first; fails with the network error when connecting fails, or with the start-up
  // error; when sending fails, releases the connection with that error and returns it. On
  // failure no slot stays taken. Thread-safe. Every success must be followed by exactly one
  // Release. `statement` must stay alive until Acquire returns.
  [[nodiscard]] Result<std::unique_ptr<Conn>> Acquire(std::string_view statement);

  // Run runs `statement` on a pooled connection and returns what Conn::Query returns; rows go
  // to `sink` (may be null). The statement may run on the thread that gives a connection back
  // while this one waits in line; `sink` is then called on that thread. Errors as Acquire's
  // and Conn::Query's; the connection is released as Release says. Thread-safe.
  [[nodiscard]] Result<std::int64_t> Run(std::string_view statement, RowSink* sink);

  // Release hands a connection back after a statement that ended with `outcome`. It is kept
  // for reuse unless the outcome was a fatal server error or any failure other than a server
  // error or the no-rows/multiple-rows outcomes, or the connection is broken, holds unread
  // input, awaits a reply not read or is inside a transaction block; a dropped connection is terminated and closed and its
  // slot freed. A kept connection goes to the longest-waiting thread, with its statement sent
  // (by the calling thread, which may also run the statements of a few waiting threads in Run,
  // see above), or else becomes the newest idle one. Thread-safe.
  void Release(std::unique_ptr<Conn> conn, const Error* outcome);

  // Waiting is the number of threads queued in Acquire or Run right now. Thread-safe.
  [[nodiscard]] std::size_t Waiting() const;

 private:
  struct Waiter;
  // The idle connection to reuse, or null when none is idle. mutex_ held.
  std::unique_ptr<Conn> takeIdle();
  // Opens and starts a connection for a slot the caller holds; gives the slot up on failure.
  Result<std::unique_ptr<Conn>> open();
  // Acquire for `me`, queued when it must wait; null when `me` wants a result and a thread
  // that gave a connection back ran its statement (the result is in `me`).
  Result<std::unique_ptr<Conn>> acquire(Waiter& me);
  // Whether a connection is kept after a statement that ended with `outcome`.
  static bool keeps(const Conn& conn, const Error* outcome);
  // Gives a slot back and wakes the first in line.
  void freeSlot();
  // Takes `w` out of the line. mutex_ held.
  void leave(Waiter& w);
  // Sends `statement` on a connection the caller holds; on failure releases it and fails.
  Result<std::unique_ptr<Conn>> sendOn(std::unique_ptr<Conn> conn, std::string_view statement);
  Result<std::unique_ptr<Conn>> failSend(std::unique_ptr<Conn> conn, Status sent);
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

}  // namespace tallywise::pgwire
