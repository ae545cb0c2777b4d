// pool.cpp: slots, the queue of waiting threads, the hand-over of connections and of the
// statements of waiting threads, the idle list and the drop rules.
#include "pgwire/pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

namespace tallywise::pgwire {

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

constexpr std::uint32_t kWoken = 1;
constexpr std::uint32_t kHanded = 2;
constexpr std::uint32_t kDone = 3;

// How many statements of waiting threads a thread that gives a connection back runs before it
// hands the connection on, and how long it waits for each one's reply before it hands the
// connection on with the statement under way. Each one delays that thread's own answer by at
// most the wait; each one saves the connection the wait for a sleeping thread to run.
constexpr int kRunsForOthers = 8;
constexpr std::chrono::microseconds kReplyWait{1000};

// Sleeps until `word` says kHanded or kDone, and returns it.
std::uint32_t sleepUntilClaimDone(std::atomic<std::uint32_t>& word) {
  for (std::uint32_t seen;; ) {
    seen = word.load(std::memory_order_acquire);
    if (seen >= kHanded) return seen;
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
              nullptr, nullptr, 0);
  }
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

// A thread waiting in Run or Acquire; lives on that thread's stack while it is queued.
struct Pool::Waiter {
  // 0 asleep; kWoken to look for a free slot (set under the lock); kHanded once `conn` and
  // `sent` are filled in, kDone once `result` is (both set without the lock, after `claimed`).
  std::atomic<std::uint32_t> woken{0};
  std::string_view statement;
  RowSink* sink = nullptr;
  bool wantsResult = false;  // in Run: the thread that gives a connection back may run it
  bool claimed = false;      // taken out of the line for a connection or a result; mutex_ held
  std::unique_ptr<Conn> conn;
  Status sent;
  Result<std::int64_t> result{0};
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
  first_->woken.store(kWoken, std::memory_order_relaxed);
  return first_;
}

void Pool::wake(Waiter* waiter) {
  if (waiter != nullptr) wakeOne(waiter->woken);
}

Result<std::int64_t> Pool::Run(std::string_view statement, RowSink* sink) {
  Waiter me;
  me.statement = statement;
  me.sink = sink;
  me.wantsResult = true;
  auto conn = acquire(me);
  if (!conn) return Fail(conn.error());
  if (!*conn) return std::move(me.result);  // run by the thread that gave a connection back
  auto rows = (*conn)->Receive(sink);
  Release(std::move(*conn), rows ? nullptr : &rows.error());
  return rows;
}

Result<std::unique_ptr<Conn>> Pool::Acquire(std::string_view statement) {
  Waiter me;
  me.statement = statement;
  return acquire(me);
}

Result<std::unique_ptr<Conn>> Pool::acquire(Waiter& me) {
  const std::string_view statement = me.statement;
  std::unique_lock lock(mutex_);
  // A free slot goes to the thread that is running and asks for it, even while the first in
  // line is being woken for it. A thread that finds none free and nobody in line watches for
  // one for a moment before it joins the line; behind a line it would only take longer.
  auto takeSlot = [&](Waiter* alsoFree) -> Result<std::unique_ptr<Conn>> {
    --freeSlots_;
    freeHint_.store(freeSlots_, std::memory_order_relaxed);
    auto conn = takeIdle();
    lock.unlock();
    wake(alsoFree);
    // An idle connection that the server has ended since (terminated by an administrator, shut
    // down, cut by a failover) would fail this statement: it is dropped and a fresh one opened
    // in its slot.
    if (conn && conn->PeerClosed()) {
      conn->Terminate();
      conn.reset();
    }
    if (!conn) {
      auto opened = open();
      if (!opened) return opened;
      conn = std::move(*opened);
    }
    return sendOn(std::move(conn), statement);
  };
  if (freeSlots_ > 0) return takeSlot(nullptr);
  if (first_ == nullptr) {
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
    if (freeSlots_ > 0) return takeSlot(nullptr);
  }

  me.prev = last_;
  (last_ != nullptr ? last_->next : first_) = &me;
  last_ = &me;
  ++waiting_;
  const auto deadline = std::chrono::steady_clock::now() + options_.acquireTimeout;
  const timespec wakeBy = monotonicAfter(options_.acquireTimeout);
  for (;;) {
    if (me.claimed) {
      // Out of the line already, with a connection or the result on its way. Slots freed
      // meanwhile are for the next in line.
      Waiter* next = firstToWake();
      lock.unlock();
      wake(next);
      if (sleepUntilClaimDone(me.woken) == kDone) return std::unique_ptr<Conn>();
      if (!me.sent) return failSend(std::move(me.conn), std::move(me.sent));
      return std::move(me.conn);
    }
    // Only the first in line takes a free slot; the others sleep until they are first.
    if (freeSlots_ > 0 && first_ == &me) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      leave(me);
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
  leave(me);
  // When more slots came free than one, the next in line may go too.
  return takeSlot(freeSlots_ > 1 ? firstToWake() : nullptr);
}

void Pool::leave(Waiter& w) {
  (w.prev != nullptr ? w.prev->next : first_) = w.next;
  (w.next != nullptr ? w.next->prev : last_) = w.prev;
  --waiting_;
}

Result<std::unique_ptr<Conn>> Pool::sendOn(std::unique_ptr<Conn> conn,
                                           std::string_view statement) {
  if (auto sent = conn->Send(statement); !sent) return failSend(std::move(conn), std::move(sent));
  return conn;
}

Result<std::unique_ptr<Conn>> Pool::failSend(std::unique_ptr<Conn> conn, Status sent) {
  Error error = std::move(sent).error();
  Release(std::move(conn), &error);
  return Fail(std::move(error));
}

Result<std::unique_ptr<Conn>> Pool::open() {
  auto conn = Conn::Open(settings_, options_.connectTimeout);
  if (!conn) {
    freeSlot();
    return Fail(conn.error());
  }
  if (auto started = (*conn)->Startup(settings_); !started) {
    conn->reset();  // closed without a word: the session never began
    freeSlot();
    return Fail(started.error());
  }
  return conn;
}

void Pool::freeSlot() {
  Waiter* next;
  {
    std::lock_guard lock(mutex_);
    ++freeSlots_;
    freeHint_.store(freeSlots_, std::memory_order_relaxed);
    next = firstToWake();
  }
  wake(next);  // one thread, the first in line
}

bool Pool::keeps(const Conn& conn, const Error* outcome) {
  if (conn.Broken() || conn.HasUnreadInput() || conn.AwaitingReply()) return false;
  // A connection still inside a transaction block would carry it into the next statement.
  if (conn.TransactionStatus() != 'I') return false;
  if (outcome == nullptr) return true;
  switch (outcome->kind) {
    case ErrorKind::kServer:
    case ErrorKind::kNoRows:
    case ErrorKind::kMultipleRows:
    case ErrorKind::kLimit:
      return true;
    case ErrorKind::kServerFatal:
    case ErrorKind::kOther:
      break;
  }
  return false;
}

void Pool::Release(std::unique_ptr<Conn> conn, const Error* outcome) {
  bool keep = keeps(*conn, outcome);
  for (int runs = 0;; ++runs) {
    if (!keep) {
      conn->Terminate();
      freeSlot();
      return;
    }
    // A kept connection goes straight to the first in line, and this thread sends that
    // thread's statement on it. For a thread in Run whose reply comes within kReplyWait, this
    // thread reads the reply too and hands over the result, a few times over; else the
    // waiting thread gets the connection with its statement under way. Either way the server
    // is at work on the statement while the waiting thread wakes, instead of the connection
    // sitting idle until that thread runs.
    Waiter* first;
    {
      std::lock_guard lock(mutex_);
      first = first_;
      if (first == nullptr) {
        lastReturned = LastReturned{this, conn.get()};
        idle_.push_back(std::move(conn));
        ++freeSlots_;
        freeHint_.store(freeSlots_, std::memory_order_relaxed);
        return;
      }
      leave(*first);
      first->claimed = true;
    }
    first->sent = conn->Send(first->statement);
    if (!first->sent || !first->wantsResult || runs == kRunsForOthers ||
        !conn->ReplyArrives(kReplyWait)) {
      first->conn = std::move(conn);
      first->woken.store(kHanded, std::memory_order_release);
      wakeOne(first->woken);
      return;
    }
    first->result = conn->Receive(first->sink);
    keep = keeps(*conn, first->result ? nullptr : &first->result.error());
    auto& word = first->woken;
    word.store(kDone, std::memory_order_release);  // `first` may be gone from here on
    wakeOne(word);
  }
}

}  // namespace tallywise::pgwire
