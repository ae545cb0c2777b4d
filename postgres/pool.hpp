// pool.hpp: the bounded set of server connections shared by all threads.
//
// At most `size` connections are in use at once (a counting semaphore). Idle connections are
// reused most recently returned first; new ones are opened on demand and started before their
// first statement. Connections are never closed for age or idleness.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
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
  ~Pool();

  // Acquire returns a started connection: an idle one, or a new one. Fails with
  // "pg: connection pool timeout" after acquireTimeout when all are in use, with the network
  // error when connecting fails, or with the start-up error; on failure no slot stays taken.
  // Thread-safe. Every success must be followed by exactly one Release.
  [[nodiscard]] Result<std::unique_ptr<Conn>> Acquire();

  // Release hands a connection back after a statement that ended with `outcome`. It is kept
  // for reuse unless the outcome was a fatal server error or any failure other than a server
  // error or the no-rows/multiple-rows outcomes, or the connection is broken or holds unread
  // input; a dropped connection is terminated and closed. Frees the slot. Thread-safe.
  void Release(std::unique_ptr<Conn> conn, const Error* outcome);

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  PoolOptions options_;
  std::counting_semaphore<> slots_;
  std::mutex idleMutex_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by idleMutex_; back is the newest
};

}  // namespace tallywise::postgres
