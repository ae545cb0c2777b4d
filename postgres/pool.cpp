// pool.cpp: slots, the queue of waiting threads, the idle list and the drop rules.
#include "postgres/pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// How long a thread that finds no free slot watches for one before it queues: rounds of
// 1, 2, 4, ... pauses, then rounds that yield the processor once.
constexpr int kPauseRounds = 8;
constexpr int kSpinRounds = kPauseRounds + 4;

// A waiter sleeps on a word of its own with a futex, so that the thread that frees a slot can
// wake it after letting go of the pool's lock, and wakes it alone. A wake-up that arrives after
// the waiter has gone reaches nobody or causes a spurious wake-up elsewhere, which every futex
// user tolerates.
void sleepOn(std::atomic<std::uint32_t>& word, const timespec& deadline) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0U,
            &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

timespec monotonicAfter(std::chrono::milliseconds wait) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ns = static_cast<long long>(now.tv_nsec) +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  return timespec{now.tv_sec + static_cast<time_t>(ns / 1000000000),
                  static_cast<long>(ns % 1000000000)};
}

}  // namespace

// A thread waiting in Acquire; lives on that thread's stack while it is queued.
struct Pool::Waiter {
  std::atomic<std::uint32_t> woken{0};  // set under the lock by the thread that wakes it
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

Pool::Waiter* Pool::firstToWake() {
  if (freeSlots_ <= 0 || first_ == nullptr) return nullptr;
  first_->woken.store(1, std::memory_order_relaxed);
  return first_;
}

void Pool::wake(Waiter* waiter) {
  if (waiter != nullptr) wakeOne(waiter->woken);
}

Result<std::unique_ptr<Conn>> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  // A free slot goes to the thread that is running and asks for it, even while the first in
  // line is being woken for it: a connection handed to a sleeping thread sits idle until that
  // thread runs, which on a busy machine takes longer than the statement. So a thread that
  // finds none free watches for one for a moment before it joins the line. A woken thread that
  // finds its slot taken keeps its place at the front.
  auto takeSlot = [&]() -> Result<std::unique_ptr<Conn>> {
    --freeSlots_;
    freeHint_.store(freeSlots_, std::memory_order_relaxed);
    auto conn = takeIdle();
    lock.unlock();
    if (conn) return conn;
    return open();
  };
  if (freeSlots_ > 0) return takeSlot();
  lock.unlock();
  for (int round = 0; round < kSpinRounds && freeHint_.load(std::memory_order_relaxed) <= 0;
       ++round) {
    if (round < kPauseRounds) {
      for (int i = 0; i < (1 << round); ++i) __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
  lock.lock();
  if (freeSlots_ > 0) return takeSlot();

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
  const timespec wakeBy = monotonicAfter(options_.acquireTimeout);
  for (;;) {
    // Only the first in line takes a slot; the others sleep until they are first.
    if (freeSlots_ > 0 && first_ == &me) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      leave();
      Waiter* next = firstToWake();
      lock.unlock();
      wake(next);
      return Fail("pg: connection pool timeout");
    }
    me.woken.store(0, std::memory_order_relaxed);
    lock.unlock();
    sleepOn(me.woken, wakeBy);  // returns at once when woken in between
    lock.lock();
  }
  leave();
  --freeSlots_;
  freeHint_.store(freeSlots_, std::memory_order_relaxed);
  auto conn = takeIdle();
  Waiter* next = firstToWake();  // more slots came free than one: the next in line may go too
  lock.unlock();
  wake(next);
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
  Waiter* next;
  {
    std::lock_guard lock(mutex_);
    if (conn) {
      lastReturned = LastReturned{this, conn.get()};
      idle_.push_back(std::move(conn));
    }
    ++freeSlots_;
    freeHint_.store(freeSlots_, std::memory_order_relaxed);
    next = firstToWake();
  }
  wake(next);  // one thread, the first in line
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
