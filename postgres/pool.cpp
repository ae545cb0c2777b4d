// pool.cpp: slots, the queue of waiting threads, the idle list and the drop rules.
#include "postgres/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

namespace tallywise::postgres {

namespace {

// The connection this thread gave back last, and to which pool: only compared, never used, so
// a stale value does no harm.
struct LastReturned {
  const void* pool = nullptr;
  const Conn* conn = nullptr;
};
thread_local LastReturned lastReturned;

// How long a thread that finds no free slot watches for one before it queues: half of the
// rounds pausing, half yielding the processor.
constexpr int kSpinRounds = 8;

}  // namespace

// A thread waiting in Acquire; lives on that thread's stack while it is queued.
struct Pool::Waiter {
  std::condition_variable wake;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

Pool::Pool(Settings settings, PoolOptions options)
    : settings_(std::move(settings)), options_(options), freeSlots_(options.size), freeHint_(options.size) {}

Pool::~Pool() {
  for (auto& conn : idle_) conn->Terminate();
}

std::size_t Pool::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool Pool::ownIsIdle() const {
  if (lastReturned.pool != this || lastReturned.conn == nullptr) return false;
  return std::any_of(idle_.begin(), idle_.end(),
                     [](const auto& c) { return c.get() == lastReturned.conn; });
}

std::unique_ptr<Conn> Pool::takeIdle() {
  if (idle_.empty()) return nullptr;
  auto chosen = idle_.end() - 1;
  if (lastReturned.pool == this && lastReturned.conn != nullptr &&
      chosen->get() != lastReturned.conn) {
    const auto own = std::find_if(idle_.begin(), idle_.end(),
                                  [](const auto& c) { return c.get() == lastReturned.conn; });
    if (own != idle_.end()) chosen = own;
  }
  auto conn = std::move(*chosen);
  idle_.erase(chosen);
  return conn;
}

void Pool::wakeFirst() {
  if (freeSlots_ > 0 && first_ != nullptr) first_->wake.notify_one();
}

Result<std::unique_ptr<Conn>> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  // A free slot goes to the thread that is running and asks for it, even while the first in
  // line is being woken for it: a connection handed to a sleeping thread sits idle until that
  // thread runs, which on a busy machine takes longer than the statement. So a thread that
  // finds none free watches for one for a moment before it joins the line. A woken thread that
  // finds its slot taken keeps its place at the front.
  for (int round = 0;; ++round) {
    if (freeSlots_ > 0) {
      --freeSlots_;
      freeHint_.store(freeSlots_, std::memory_order_relaxed);
      auto conn = takeIdle();
      lock.unlock();
      if (conn) return conn;
      return open();
    }
    if (round == kSpinRounds) break;
    lock.unlock();
    for (int i = 0; i < 64 && freeHint_.load(std::memory_order_relaxed) <= 0; ++i) {
      if (round < kSpinRounds / 2) {
        __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
    lock.lock();
  }

  Waiter me;
  me.prev = last_;
  (last_ != nullptr ? last_->next : first_) = &me;
  last_ = &me;
  ++waiting_;
  auto leave = [&] {
    (me.prev != nullptr ? me.prev->next : first_) = me.next;
    (me.next != nullptr ? me.next->prev : last_) = me.prev;
    --waiting_;
  };
  const auto deadline = std::chrono::steady_clock::now() + options_.acquireTimeout;
  for (;;) {
    // Only the first in line takes a slot; the others sleep until they are first.
    const bool timedOut = me.wake.wait_until(lock, deadline) == std::cv_status::timeout;
    if (freeSlots_ > 0 && first_ == &me) break;
    if (timedOut) {
      leave();
      wakeFirst();
      return Fail("pg: connection pool timeout");
    }
  }
  leave();
  --freeSlots_;
  freeHint_.store(freeSlots_, std::memory_order_relaxed);
  auto conn = takeIdle();
  wakeFirst();  // more slots came free than one: the next in line may go too
  lock.unlock();
  if (conn) return conn;
  return open();
}

Result<std::unique_ptr<Conn>> Pool::open() {
  auto conn = Conn::Open(settings_, options_.connectTimeout);
  if (!conn) {
    passOn(nullptr);
    return Fail(conn.error());
  }
  if (auto started = (*conn)->Startup(settings_); !started) {
    conn->reset();  // closed without a word: the session never began
    passOn(nullptr);
    return Fail(started.error());
  }
  return conn;
}

void Pool::passOn(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mutex_);
  if (conn) {
    lastReturned = LastReturned{this, conn.get()};
    idle_.push_back(std::move(conn));
  }
  ++freeSlots_;
  freeHint_.store(freeSlots_, std::memory_order_relaxed);
  // One thread woken, the first in line; under the lock, since once it is released that
  // thread may time out and its Waiter be gone.
  wakeFirst();
}

void Pool::Release(std::unique_ptr<Conn> conn, const Error* outcome) {
  bool keep = !conn->Broken() && !conn->HasUnreadInput();
  if (keep && outcome != nullptr) {
    switch (outcome->kind) {
      case ErrorKind::kServer:
      case ErrorKind::kNoRows:
      case ErrorKind::kMultipleRows:
        break;
      case ErrorKind::kServerFatal:
      case ErrorKind::kOther:
        keep = false;
        break;
    }
  }
  if (!keep) {
    conn->Terminate();
    conn.reset();
  }
  passOn(std::move(conn));
}

}  // namespace tallywise::postgres
