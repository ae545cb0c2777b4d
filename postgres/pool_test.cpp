#include "postgres/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "postgres/db.hpp"
#include "postgres/repository.hpp"
#include "postgres/testcluster.hpp"
#include "ulid/ulid.hpp"

// These tests stop servers, lock tables and alter the schema, so each makes its own cluster.
namespace {

using namespace tallywise;
using postgres::testing::OwnCluster;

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
