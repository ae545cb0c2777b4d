#include "pgwire/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pgwire/db.hpp"
#include "storage/repository.hpp"
#include "pgwire/testcluster.hpp"
#include "ulid/ulid.hpp"

// The tests of the line of waiting threads and of the drop rules use the shared cluster; the
// others stop servers, lock tables and alter the schema, so each makes its own cluster.
namespace {

using namespace tallywise;
using pgwire::testing::OwnCluster;
using namespace std::chrono_literals;

pgwire::Settings AppSettings(const pgwire::testing::ClusterInfo& cluster) {
  return pgwire::MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise");
}

// The statement that names the server process behind a connection, which tells connections
// apart.
constexpr std::string_view kPid = "SELECT pg_backend_pid()";

// OneNumber keeps the number in the first column of the last row.
struct OneNumber : pgwire::RowSink {
  Status Columns(std::span<const std::string>) override { return {}; }
  Status Row(std::span<const std::optional<std::string_view>> v) override {
    n = std::stoi(std::string(v[0].value_or("0")));
    return {};
  }
  int n = 0;
};

// ReplyNumber reads the reply to a statement sent on `conn` that selects one number.
int ReplyNumber(pgwire::Conn& conn) {
  OneNumber sink;
  auto rows = conn.Receive(&sink);
  EXPECT_TRUE(rows) << rows.error().message;
  return sink.n;
}

// Waits (bounded) until `n` threads are queued in the pool.
void AwaitWaiting(const pgwire::Pool& pool, std::size_t n) {
  for (int i = 0; i < 5000 && pool.Waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.Waiting(), n);
}

TEST(Pool, WaitersAreServedInArrivalOrderOnTheReleasedConnection) {
  REQUIRE_CLUSTER(cluster);
  // The one connection keeps a sequence of its own: a statement run on any other connection
  // would fail, and the numbers tell the order in which the statements ran.
  constexpr std::string_view kNext = "SELECT nextval('arrival')";
  for (const bool run : {false, true}) {
    SCOPED_TRACE(run ? "waiting in Run" : "waiting in Acquire");
    pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 1});
    auto held = pool.Acquire("CREATE TEMPORARY SEQUENCE arrival");
    ASSERT_TRUE(held) << held.error().message;
    auto created = (*held)->Receive(nullptr);
    ASSERT_TRUE(created) << created.error().message;
    std::vector<int> numbers(6, 0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
      waiters.emplace_back([&, i] {
        OneNumber sink;
        if (run) {
          auto rows = pool.Run(kNext, &sink);
          ASSERT_TRUE(rows) << rows.error().message;
        } else {
          auto conn = pool.Acquire(kNext);
          ASSERT_TRUE(conn) << conn.error().message;
          auto rows = (*conn)->Receive(&sink);
          ASSERT_TRUE(rows) << rows.error().message;
          pool.Release(std::move(*conn), nullptr);
        }
        numbers[i] = sink.n;
      });
      AwaitWaiting(pool, static_cast<std::size_t>(i + 1));  // so that they queue in this order
    }
    pool.Release(std::move(*held), nullptr);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(pool.Waiting(), 0u);
  }
}

TEST(Pool, WaiterThatTimesOutLeavesTheLine) {
  REQUIRE_CLUSTER(cluster);
  pgwire::Pool pool(AppSettings(cluster),
                      pgwire::PoolOptions{.size = 1, .acquireTimeout = 2s});
  auto held = pool.Acquire(kPid);
  ASSERT_TRUE(held) << held.error().message;
  ReplyNumber(**held);

  std::optional<Error> early;
  std::chrono::steady_clock::duration earlyWaited{};
  std::thread first([&] {
    const auto started = std::chrono::steady_clock::now();
    auto conn = pool.Acquire(kPid);
    earlyWaited = std::chrono::steady_clock::now() - started;
    if (conn) {
      ReplyNumber(**conn);
      pool.Release(std::move(*conn), nullptr);
    } else {
      early = conn.error();
    }
  });
  AwaitWaiting(pool, 1);
  std::this_thread::sleep_for(1s);
  bool secondServed = false;
  std::thread second([&] {
    auto conn = pool.Acquire(kPid);
    ASSERT_TRUE(conn) << conn.error().message;
    secondServed = ReplyNumber(**conn) != 0;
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
    bool replyRead = true;
  };
  const Case cases[] = {
      {"success", std::nullopt, true},
      {"server error", ErrorKind::kServer, true},
      {"no rows", ErrorKind::kNoRows, true},
      {"multiple rows", ErrorKind::kMultipleRows, true},
      {"fatal server error", ErrorKind::kServerFatal, false},
      {"any other failure", ErrorKind::kOther, false},
      // Its reply would reach the next statement's reader.
      {"the reply never read", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // Once with nobody waiting, once with a thread in line, which then gets the connection,
    // or, when it was dropped, its slot and a new connection.
    for (const bool withWaiter : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withWaiter ? ", a thread waiting" : ""));
      pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 1});
      auto conn = pool.Acquire(kPid);
      ASSERT_TRUE(conn) << conn.error().message;
      const int before = ReplyNumber(**conn);
      if (!c.replyRead) {
        ASSERT_TRUE((*conn)->Send("SELECT 1"));
      }
      int after = 0;
      auto next = [&] {
        auto again = pool.Acquire(kPid);
        ASSERT_TRUE(again) << again.error().message;
        after = ReplyNumber(**again);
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

TEST(Pool, EveryThreadGetsTheReplyToItsOwnStatement) {
  REQUIRE_CLUSTER(cluster);
  // Two connections for eight threads: most statements are sent, and in Run mostly read, by
  // the thread that gives a connection back, on behalf of the one it goes to.
  for (const bool run : {false, true}) {
    SCOPED_TRACE(run ? "Run" : "Acquire");
    pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 2});
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const int mine = t * 1000 + i + 1;
          const std::string statement = "SELECT " + std::to_string(mine);
          OneNumber sink;
          if (run) {
            auto rows = pool.Run(statement, &sink);
            if (!rows) ++failed;
          } else {
            auto conn = pool.Acquire(statement);
            if (!conn) {
              ++failed;
              continue;
            }
            auto rows = (*conn)->Receive(&sink);
            if (!rows) ++failed;
            pool.Release(std::move(*conn), rows ? nullptr : &rows.error());
          }
          if (sink.n != mine) ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pool.Waiting(), 0u);
  }
}

TEST(Pool, StatementRunForAWaitingThreadFailsForThatThreadAlone) {
  REQUIRE_CLUSTER(cluster);
  // Refuses every row: a failure that is no server error, so the connection is dropped.
  struct Refusing : pgwire::RowSink {
    Status Columns(std::span<const std::string>) override { return {}; }
    Status Row(std::span<const std::optional<std::string_view>>) override {
      return Fail("row refused");
    }
  };
  struct Case {
    const char* name;
    std::string statement;
    bool refusingSink;
    const char* error;  // how the waiting thread's Run fails
    bool kept;          // whether the thread behind it gets the same connection
  };
  const Case cases[] = {
      {"server error", "SELECT * FROM no_such_table", false, "ERROR #42P01 ", true},
      {"sink error", "SELECT 1", true, "row refused", false},
      {"not sent", std::string("SELECT 1\0", 9), false, "pg: the statement contains a NUL byte",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 1});
    auto held = pool.Acquire(kPid);
    ASSERT_TRUE(held) << held.error().message;
    const int heldPid = ReplyNumber(**held);
    std::string error;
    std::thread first([&] {
      Refusing refusing;
      OneNumber ignored;
      auto rows = pool.Run(c.statement, c.refusingSink ? static_cast<pgwire::RowSink*>(&refusing)
                                                       : &ignored);
      error = rows ? "succeeded" : rows.error().message;
    });
    AwaitWaiting(pool, 1);
    int secondPid = 0;
    std::thread second([&] {
      OneNumber sink;
      auto rows = pool.Run(kPid, &sink);
      ASSERT_TRUE(rows) << rows.error().message;
      secondPid = sink.n;
    });
    AwaitWaiting(pool, 2);
    pool.Release(std::move(*held), nullptr);
    first.join();
    second.join();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_NE(secondPid, 0);
    EXPECT_EQ(secondPid == heldPid, c.kept) << heldPid << " then " << secondPid;
    EXPECT_EQ(pool.Waiting(), 0u);
  }
}

TEST(Pool, SlowStatementOfAWaitingThreadDoesNotHoldUpTheOneGivingBack) {
  REQUIRE_CLUSTER(cluster);
  pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 1});
  auto held = pool.Acquire(kPid);
  ASSERT_TRUE(held) << held.error().message;
  ReplyNumber(**held);
  std::optional<Result<std::int64_t>> slow;
  std::thread waiter([&] { slow = pool.Run("SELECT pg_sleep(2)", nullptr); });
  AwaitWaiting(pool, 1);
  const auto started = std::chrono::steady_clock::now();
  pool.Release(std::move(*held), nullptr);
  const auto releasing = std::chrono::steady_clock::now() - started;
  waiter.join();
  // Release sent the statement and, with no reply in sight, handed the connection on.
  EXPECT_LT(releasing, 1s);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(*slow) << slow->error().message;
}

TEST(Pool, StatementThatCannotBeSentFailsItsAcquireAlone) {
  REQUIRE_CLUSTER(cluster);
  const std::string withNul("SELECT 1\0", 9);
  // Nobody waiting: the refusal is Acquire's, and the slot is free again.
  {
    pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 1});
    auto refused = pool.Acquire(withNul);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "pg: the statement contains a NUL byte");
    auto next = pool.Acquire(kPid);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(ReplyNumber(**next), 0);
    pool.Release(std::move(*next), nullptr);
  }
  // Handed a connection in line: that thread fails, the connection is dropped and its slot
  // goes on to the thread behind it.
  pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 1});
  auto held = pool.Acquire(kPid);
  ASSERT_TRUE(held) << held.error().message;
  const int heldPid = ReplyNumber(**held);
  std::optional<Error> refused;
  std::thread first([&] {
    auto conn = pool.Acquire(withNul);
    if (conn) {
      pool.Release(std::move(*conn), nullptr);
    } else {
      refused = conn.error();
    }
  });
  AwaitWaiting(pool, 1);
  int secondPid = 0;
  std::thread second([&] {
    auto conn = pool.Acquire(kPid);
    ASSERT_TRUE(conn) << conn.error().message;
    secondPid = ReplyNumber(**conn);
    pool.Release(std::move(*conn), nullptr);
  });
  AwaitWaiting(pool, 2);
  pool.Release(std::move(*held), nullptr);
  first.join();
  second.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "pg: the statement contains a NUL byte");
  EXPECT_NE(secondPid, 0);
  EXPECT_NE(secondPid, heldPid);
  EXPECT_EQ(pool.Waiting(), 0u);
}

TEST(Pool, ThreadGetsBackTheConnectionItReturnedLast) {
  REQUIRE_CLUSTER(cluster);
  pgwire::Pool pool(AppSettings(cluster), pgwire::PoolOptions{.size = 2});
  // Thread A returns its connection first, this thread second: the newest idle one is then
  // this thread's, yet A gets its own back, and this thread its own.
  auto mine = pool.Acquire(kPid);
  ASSERT_TRUE(mine) << mine.error().message;
  const int minePid = ReplyNumber(**mine);
  int aFirst = 0, aAgain = 0;
  std::atomic<int> step{0};
  std::thread a([&] {
    auto conn = pool.Acquire(kPid);
    ASSERT_TRUE(conn) << conn.error().message;
    aFirst = ReplyNumber(**conn);
    pool.Release(std::move(*conn), nullptr);
    step = 1;
    while (step != 2) std::this_thread::sleep_for(1ms);
    auto again = pool.Acquire(kPid);
    ASSERT_TRUE(again) << again.error().message;
    aAgain = ReplyNumber(**again);
    pool.Release(std::move(*again), nullptr);
  });
  while (step != 1) std::this_thread::sleep_for(1ms);
  pool.Release(std::move(*mine), nullptr);
  step = 2;
  a.join();
  EXPECT_NE(aFirst, minePid);
  EXPECT_EQ(aAgain, aFirst);
  auto back = pool.Acquire(kPid);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(ReplyNumber(**back), minePid);
  pool.Release(std::move(*back), nullptr);
}

std::unique_ptr<pgwire::DB> AppDB(const OwnCluster& cluster) {
  return pgwire::Connect(cluster.info().address, "tallywise", cluster.info().appPassword,
                           "tallywise");
}

// Session is one connection outside the pool, for holding locks and changing the schema.
std::unique_ptr<pgwire::Conn> Session(const OwnCluster& cluster) {
  auto settings = pgwire::MakeSettings(cluster.info().address, "tallywise",
                                         cluster.info().appPassword, "tallywise");
  auto conn = pgwire::Conn::Open(settings, std::chrono::seconds(5));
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
  // The idle connection was ended by the shutdown and is dropped before use; no statement can
  // connect while the server is down.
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

// Every idle connection ended by the server (an administrator's termination, a restart) is
// found out before use: as many statements at once as there were connections all succeed.
TEST(Pool, IdleConnectionsEndedByTheServerAreReplaced) {
  OwnCluster cluster;
  pgwire::Pool pool(pgwire::MakeSettings(cluster.info().address, "tallywise",
                                             cluster.info().appPassword, "tallywise"),
                      pgwire::PoolOptions{.size = 5});
  auto allAtOnce = [&pool](const char* when) {
    std::vector<std::unique_ptr<pgwire::Conn>> held;
    for (int i = 0; i < 5; ++i) {
      auto conn = pool.Acquire("SELECT 1");
      ASSERT_TRUE(conn) << when << ": " << conn.error().message;
      held.push_back(std::move(*conn));
    }
    for (auto& conn : held) {
      auto rows = conn->Receive(nullptr);
      EXPECT_TRUE(rows) << when << ": " << rows.error().message;
      pool.Release(std::move(conn), rows ? nullptr : &rows.error());
    }
  };
  allAtOnce("first");

  auto admin = Session(cluster);
  auto ended = admin->Query(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
      "WHERE usename = 'tallywise' AND pid <> pg_backend_pid()",
      nullptr);
  ASSERT_TRUE(ended) << ended.error().message;
  ASSERT_EQ(*ended, 5);
  allAtOnce("after the backends were terminated");

  admin->Terminate();
  cluster.Stop();
  cluster.Start();
  allAtOnce("after a restart");
}

TEST(Pool, TwentyFirstStatementTimesOutBehindALock) {
  OwnCluster cluster;
  auto db = AppDB(cluster);
  auto ids = ulid::NewGenerator();
  storage::Repository repo(*db, **ids);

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
    struct One : pgwire::RowSink {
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
  storage::Repository repo(*db, **ids);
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
