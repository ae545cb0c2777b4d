#include "postgres/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "postgres/db.hpp"
#include "postgres/repository.hpp"
#include "postgres/testcluster.hpp"
#include "ulid/ulid.hpp"

// The tests of the line of waiting threads and of the drop rules use the shared cluster; the
// others stop servers, lock tables and alter the schema, so each makes its own cluster.
namespace {

using namespace tallywise;
using postgres::testing::OwnCluster;
using namespace std::chrono_literals;

postgres::Settings AppSettings(const postgres::testing::ClusterInfo& cluster) {
  return postgres::MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise");
}

// BackendPid names the server process behind a connection, which tells connections apart.
int BackendPid(postgres::Conn& conn) {
  struct Pid : postgres::RowSink {
    Status Columns(std::span<const std::string>) override { return {}; }
    Status Row(std::span<const std::optional<std::string_view>> v) override {
      pid = std::stoi(std::string(v[0].value_or("0")));
      return {};
    }
    int pid = 0;
  } sink;
  auto rows = conn.Query("SELECT pg_backend_pid()", &sink);
  EXPECT_TRUE(rows) << rows.error().message;
  return sink.pid;
}

// Waits (bounded) until `n` threads are queued in the pool.
void AwaitWaiting(const postgres::Pool& pool, std::size_t n) {
  for (int i = 0; i < 5000 && pool.Waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.Waiting(), n);
}

TEST(Pool, WaitersAreServedInArrivalOrderWithTheReleasedConnection) {
  REQUIRE_CLUSTER(cluster);
  postgres::Pool pool(AppSettings(cluster), postgres::PoolOptions{.size = 1});
  auto held = pool.Acquire();
  ASSERT_TRUE(held) << held.error().message;
  const int pid = BackendPid(**held);

  std::mutex mutex;
  std::vector<int> order, pids;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto conn = pool.Acquire();
      ASSERT_TRUE(conn) << conn.error().message;
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
        pids.push_back(BackendPid(**conn));
      }
      pool.Release(std::move(*conn), nullptr);
    });
    AwaitWaiting(pool, static_cast<std::size_t>(i + 1));  // so that they queue in this order
  }
  pool.Release(std::move(*held), nullptr);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The one connection went from each thread to the next; none was opened besides it.
  EXPECT_EQ(pids, std::vector<int>(6, pid));
  EXPECT_EQ(pool.Waiting(), 0u);
}

TEST(Pool, WaiterThatTimesOutLeavesTheLine) {
  REQUIRE_CLUSTER(cluster);
  postgres::Pool pool(AppSettings(cluster),
                      postgres::PoolOptions{.size = 1, .acquireTimeout = 2s});
  auto held = pool.Acquire();
  ASSERT_TRUE(held) << held.error().message;

  std::optional<Error> early;
  std::chrono::steady_clock::duration earlyWaited{};
  std::thread first([&] {
    const auto started = std::chrono::steady_clock::now();
    auto conn = pool.Acquire();
    earlyWaited = std::chrono::steady_clock::now() - started;
    if (conn) {
      pool.Release(std::move(*conn), nullptr);
    } else {
      early = conn.error();
    }
  });
  AwaitWaiting(pool, 1);
  std::this_thread::sleep_for(1s);
  bool secondServed = false;
  std::thread second([&] {
    auto conn = pool.Acquire();
    ASSERT_TRUE(conn) << conn.error().message;
    secondServed = true;
    pool.Release(std::move(*conn), nullptr);
  });
  AwaitWaiting(pool, 2);
  first.join();  // its 2 s run out while the connection is still held
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->message, "pg: connection pool timeout");
  EXPECT_GE(earlyWaited, 2s);
  EXPECT_EQ(pool.Waiting(), 1u);
  // The released connection reaches the thread still in line, not the one that left it.
  pool.Release(std::move(*held), nullptr);
  second.join();
  EXPECT_TRUE(secondServed);
  EXPECT_EQ(pool.Waiting(), 0u);
}

TEST(Pool, DropRules) {
  REQUIRE_CLUSTER(cluster);
  struct Case {
    const char* name;
    std::optional<ErrorKind> outcome;  // nullopt: the statement succeeded
    bool kept;
  };
  const Case cases[] = {
      {"success", std::nullopt, true},
      {"server error", ErrorKind::kServer, true},
      {"no rows", ErrorKind::kNoRows, true},
      {"multiple rows", ErrorKind::kMultipleRows, true},
      {"fatal server error", ErrorKind::kServerFatal, false},
      {"any other failure", ErrorKind::kOther, false},
  };
  for (const Case& c : cases) {
    // Once with nobody waiting, once with a thread in line, which then gets the connection,
    // or, when it was dropped, its slot and a new connection.
    for (const bool withWaiter : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withWaiter ? ", a thread waiting" : ""));
      postgres::Pool pool(AppSettings(cluster), postgres::PoolOptions{.size = 1});
      auto conn = pool.Acquire();
      ASSERT_TRUE(conn) << conn.error().message;
      const int before = BackendPid(**conn);
      int after = 0;
      auto next = [&] {
        auto again = pool.Acquire();
        ASSERT_TRUE(again) << again.error().message;
        after = BackendPid(**again);
        pool.Release(std::move(*again), nullptr);
      };
      std::thread waiter;
      if (withWaiter) {
        waiter = std::thread(next);
        AwaitWaiting(pool, 1);
      }
      const Error outcome{"failed", c.outcome.value_or(ErrorKind::kOther)};
      pool.Release(std::move(*conn), c.outcome ? &outcome : nullptr);
      if (withWaiter) {
        waiter.join();
      } else {
        next();
      }
      EXPECT_NE(after, 0);
      EXPECT_EQ(after == before, c.kept) << before << " then " << after;
    }
  }
}

TEST(Pool, ThreadGetsBackTheConnectionItReturnedLast) {
  REQUIRE_CLUSTER(cluster);
  postgres::Pool pool(AppSettings(cluster), postgres::PoolOptions{.size = 2});
  // Thread A returns its connection first, this thread second: the newest idle one is then
  // this thread's, yet A gets its own back, and this thread its own.
  auto mine = pool.Acquire();
  ASSERT_TRUE(mine) << mine.error().message;
  const int minePid = BackendPid(**mine);
  int aFirst = 0, aAgain = 0;
  std::atomic<int> step{0};
  std::thread a([&] {
    auto conn = pool.Acquire();
    ASSERT_TRUE(conn) << conn.error().message;
    aFirst = BackendPid(**conn);
    pool.Release(std::move(*conn), nullptr);
    step = 1;
    while (step != 2) std::this_thread::sleep_for(1ms);
    auto again = pool.Acquire();
    ASSERT_TRUE(again) << again.error().message;
    aAgain = BackendPid(**again);
    pool.Release(std::move(*again), nullptr);
  });
  while (step != 1) std::this_thread::sleep_for(1ms);
  pool.Release(std::move(*mine), nullptr);
  step = 2;
  a.join();
  EXPECT_NE(aFirst, minePid);
  EXPECT_EQ(aAgain, aFirst);
  auto back = pool.Acquire();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(BackendPid(**back), minePid);
  pool.Release(std::move(*back), nullptr);
}

std::unique_ptr<postgres::DB> AppDB(const OwnCluster& cluster) {
  return postgres::Connect(cluster.info().address, "tallywise", cluster.info().appPassword,
                           "tallywise");
}

// Session is one connection outside the pool, for holding locks and changing the schema.
std::unique_ptr<postgres::Conn> Session(const OwnCluster& cluster) {
  auto settings = postgres::MakeSettings(cluster.info().address, "tallywise",
                                         cluster.info().appPassword, "tallywise");
  auto conn = postgres::Conn::Open(settings, std::chrono::seconds(5));
  EXPECT_TRUE(conn) << conn.error().message;
  auto started = (*conn)->Startup(settings);
  EXPECT_TRUE(started) << started.error().message;
  return std::move(*conn);
}

TEST(Pool, ServerStoppedAndRestarted) {
  OwnCluster cluster;
  auto db = AppDB(cluster);
  ASSERT_TRUE(db->Exec("SELECT 1", nullptr));

  cluster.Stop();
  // The idle connection was cut by the shutdown: that statement fails and the connection is
  // dropped; later ones cannot connect at all.
  auto first = db->Exec("SELECT 1", nullptr);
  ASSERT_FALSE(first);
  for (int i = 0; i < 3; ++i) {
    auto down = db->Exec("SELECT 1", nullptr);
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().message.find("connect: Connection refused"), std::string::npos)
        << down.error().message;
  }

  cluster.Start();
  auto back = db->Exec("SELECT 1", nullptr);
  EXPECT_TRUE(back) << back.error().message;
}

TEST(Pool, TwentyFirstStatementTimesOutBehindALock) {
  OwnCluster cluster;
  auto db = AppDB(cluster);
  auto ids = ulid::NewGenerator();
  postgres::Repository repo(*db, **ids);

  auto holder = Session(cluster);
  ASSERT_TRUE(holder->Query("BEGIN; LOCK TABLE budgets IN ACCESS EXCLUSIVE MODE", nullptr));

  std::atomic<int> done{0};
  std::vector<std::thread> blocked;
  std::vector<Error> errors(20);
  for (int i = 0; i < 20; ++i) {
    blocked.emplace_back([&, i] {
      auto b = repo.Budget("x");  // waits for the lock
      errors[i] = b.error();
      ++done;
    });
  }
  // Wait until the server shows all 20 waiting on the lock.
  auto count = Session(cluster);
  for (int tries = 0; tries < 300; ++tries) {
    struct One : postgres::RowSink {
      Status Columns(std::span<const std::string>) override { return {}; }
      Status Row(std::span<const std::optional<std::string_view>> v) override {
        n = std::stoi(std::string(v[0].value_or("0")));
        return {};
      }
      int n = 0;
    } sink;
    ASSERT_TRUE(count->Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'",
                             &sink));
    if (sink.n == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  auto started = std::chrono::steady_clock::now();
  auto late = repo.Budget("x");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "pg: connection pool timeout");
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_EQ(done.load(), 0);

  ASSERT_TRUE(holder->Query("COMMIT", nullptr));
  for (auto& t : blocked) t.join();
  for (const Error& e : errors) EXPECT_EQ(e.message, "pg: no rows in result set");
  EXPECT_EQ(repo.Budget("x").error().message, "pg: no rows in result set");
}

TEST(Pool, SchemaChangesReachOnlyTheStatementsThatReadThem) {
  OwnCluster cluster;
  auto db = AppDB(cluster);
  auto ids = ulid::NewGenerator();
  postgres::Repository repo(*db, **ids);
  User u{"", "ada@example.org", "p", "Ada", {}};
  ASSERT_TRUE(repo.CreateUser(u));

  // Column defaults are the schema owner's: what the insert stores is what comes back.
  auto schema = Session(cluster);
  ASSERT_TRUE(schema->Query(
      "ALTER TABLE budgets ALTER COLUMN last_modification SET DEFAULT "
      "'2024-02-29 23:59:58.123456+05:30', ALTER COLUMN name SET DEFAULT 'unnamed'; "
      "ALTER TABLE users ALTER COLUMN name SET DEFAULT 'anonymous'",
      nullptr));
  auto b = repo.NewBudget("", u.ID);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->Name, "unnamed");
  // 2024-02-29 18:29:58.123456 UTC, written in the server's zone (UTC here).
  EXPECT_EQ(b->LastModification.seconds, 1709231398);
  EXPECT_EQ(b->LastModification.nanos, 123456000);
  User anon{"", "anon@example.org", "p", "", {}};
  ASSERT_TRUE(repo.CreateUser(anon));
  EXPECT_EQ(anon.Name, "anonymous");

  ASSERT_TRUE(schema->Query("ALTER TABLE users ADD COLUMN nickname text", nullptr));
  auto list = repo.BudgetsForUser(u.ID);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "pg: can't find column=nickname in model=User");
  // The rest keeps working, on fresh connections after the dropped one.
  EXPECT_TRUE(repo.UserByUsername("ada@example.org"));
  EXPECT_TRUE(repo.User(u.ID));
  EXPECT_TRUE(repo.Budget(b->ID));
  EXPECT_TRUE(repo.NewBudget("second", u.ID));
}

}  // namespace
