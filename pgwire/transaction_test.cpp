/*
 * Checks which errors make a transaction run again, that its statements take effect together or
 * not at all, and that creating a budget with its membership behaves as one such unit. The first
 * test judges plain error values and needs no server. The others provoke failures on a real one,
 * with SQL that raises a chosen SQLSTATE, a body that returns an error, or a trigger that fails or
 * stalls the second insert. Each then counts the stored rows to see what was kept, and several run
 * a further statement or operation to show that the pool still works.
 */
#include "pgwire/transaction.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "pgwire/db.hpp"
#include "storage/repository.hpp"
#include "pgwire/testcluster.hpp"
#include "ulid/ulid.hpp"

namespace {

using namespace tallywise;
using pgwire::testing::OwnCluster;
using pgwire::Tx;

// Elements of a braced list are evaluated from left to right, so the message is built from
// sqlstate before the last use moves it away.
Error ServerError(std::string sqlstate, ErrorKind kind = ErrorKind::kServer) {
  return Error{"ERROR #" + sqlstate + " x", kind, std::move(sqlstate), ""};
}

TEST(RetriesTransaction, OnlySerializationFailuresAndDeadlocks) {
  struct Case {
    const char* name;
    Error error;
    bool retried;
  };
  const Case cases[] = {
      {"serialization failure", ServerError("40001"), true},
      {"deadlock", ServerError("40P01"), true},
      {"other rollback class", ServerError("40002"), false},
      {"unique violation", ServerError("23505"), false},
      {"fatal with a retry code", ServerError("40001", ErrorKind::kServerFatal), false},
      {"broken connection", Error{"pg: server closed the connection"}, false},
      {"pool timeout", Error{"pg: connection pool timeout"}, false},
  };
  // Both the kind and the code must fit: 40001 with kServerFatal is not retried, and neither is
  // 40002, although it shares the first two characters.
  for (const Case& c : cases) EXPECT_EQ(pgwire::RetriesTransaction(c.error), c.retried) << c.name;
}

// Count keeps the number in the first column of the last row.
struct Count : pgwire::RowSink {
  Status Columns(std::span<const std::string>) override { return {}; }
  Status Row(std::span<const std::optional<std::string_view>> v) override {
    // NULL is read as 0; text that is not a number would make stoll throw.
    n = std::stoll(std::string(v[0].value_or("0")));
    return {};
  }
  long long n = 0;
};

// A failed query marks the test as failed but does not stop it, since ASSERT cannot be used in a
// function that returns a value. The result is then 0 if no row arrived.
long long Number(pgwire::DB& db, const std::string& sql) {
  Count sink;
  auto rows = db.Exec(sql, &sink);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return sink.n;
}

// ERRCODE lets the server report any SQLSTATE on demand, so a deadlock or serialization failure
// needs no second session to bring it about.
std::string Raise(std::string_view sqlstate) {
  return fmt::format("DO $$BEGIN RAISE EXCEPTION 'injected' USING ERRCODE = '{}'; END$$",
                     sqlstate);
}

// A pool of one connection: whatever a transaction leaves on it, the next statement meets.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CLUSTER(cluster);
    db = std::make_unique<pgwire::DB>(
        pgwire::MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise"),
        pgwire::PoolOptions{.size = 1});
    id = (*ulid::NewGenerator())->New();
    // A random tail: test processes running at once make the same identifiers.
    std::random_device device;
    // A ULID has 26 characters, so this replaces the last ten. The alphabet is the ULID's own,
    // without I, L, O and U, which keeps the identifier well formed.
    for (std::size_t i = 16; i < id.size(); ++i) id[i] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[device() % 32];
  }
  std::string Insert(const std::string& name) {
    // The name is put in unescaped, so callers must pass text without single quotes.
    return fmt::format("INSERT INTO \"budgets\" (\"id\", \"name\") VALUES ('{}', '{}')", id, name);
  }
  long long Stored() {
    return Number(*db, fmt::format("SELECT count(*) FROM budgets WHERE id = '{}'", id));
  }
  void ExpectOutsideTransaction() {
    // Inside a transaction block now() stands at its start and falls behind.
    EXPECT_EQ(Number(*db, "SELECT (now() <> statement_timestamp())::int"), 0);
  }

  std::unique_ptr<pgwire::DB> db;
  std::string id;
};

TEST_F(TransactionTest, CommitsEveryStatementOrNone) {
  auto done = db->InTransaction([&](Tx& tx) -> Status {
    if (auto r = tx.Exec(Insert("first"), nullptr); !r) return Fail(r.error());
    // ExecOne fails unless exactly one row is touched, so this also proves that the update sees
    // the row inserted just before it in the same transaction.
    return tx.ExecOne(fmt::format("UPDATE budgets SET name = 'second' WHERE id = '{}'", id),
                      nullptr);
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(Number(*db, fmt::format("SELECT count(*) FROM budgets WHERE id = '{}' AND name = "
                                    "'second'", id)),
            1);

  // The second statement fails: the first is undone, and the connection serves on.
  id += "X";
  // The lengthened id names a row that is not stored yet. The three failing bodies below all
  // insert it, which works only because each one before was undone.
  auto failed = db->InTransaction([&](Tx& tx) -> Status {
    if (auto r = tx.Exec(Insert("kept?"), nullptr); !r) return Fail(r.error());
    if (auto r = tx.Exec("SELECT 1/0", nullptr); !r) return Fail(r.error());
    return {};
  });
  ASSERT_FALSE(failed);
  // 22012 is division by zero. The rollback that follows does not replace the body's error.
  EXPECT_EQ(failed.error().sqlstate, "22012") << failed.error().message;
  EXPECT_EQ(Stored(), 0);
  ExpectOutsideTransaction();

  // A body that ignores the failure of a statement commits nothing and is told so.
  auto ignored = db->InTransaction([&](Tx& tx) -> Status {
    if (auto r = tx.Exec(Insert("kept?"), nullptr); !r) return Fail(r.error());
    (void)tx.Exec("SELECT 1/0", nullptr);
    // The body reports success, but the session is no longer in a healthy transaction (status
    // 'T'), so the client makes the error itself and sends no COMMIT.
    return {};
  });
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().message, "pg: transaction aborted by a failed statement");
  EXPECT_EQ(Stored(), 0);

  // The body's own error, no statement failed: rolled back too.
  auto refused = db->InTransaction([&](Tx& tx) -> Status {
    if (auto r = tx.Exec(Insert("kept?"), nullptr); !r) return Fail(r.error());
    return Fail("refused by the body");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused by the body");
  EXPECT_EQ(Stored(), 0);
  ExpectOutsideTransaction();
}

TEST_F(TransactionTest, RetriedWholeOnSerializationFailureAndDeadlock) {
  struct Case {
    const char* name;
    const char* sqlstate;
    int failures;  // attempts that fail before one succeeds
    int attempts;  // bodies run
    bool succeeds;
  };
  // For "deadlock twice", runs 1 and 2 raise the error and run 3 succeeds, which is the last
  // attempt allowed. 99 stands above any possible number of runs, so those cases fail every time.
  const Case cases[] = {
      {"serialization failure once", "40001", 1, 2, true},
      {"deadlock twice", "40P01", 2, 3, true},
      {"serialization failure every time", "40001", 99, pgwire::kTransactionAttempts, false},
      {"other errors are not retried", "23514", 99, 1, false},
  };
  char row = 'A';
  for (const Case& c : cases) {
    // Only the last character changes, from 'A' to 'D' over the four cases, so a row stored by one
    // case does not collide with the next.
    id.back() = row++;  // a fresh row per case
    int runs = 0;
    // Each attempt inserts the same row first: if an attempt were not rolled back, the next
    // would meet its own row.
    auto done = db->InTransaction([&](Tx& tx) -> Status {
      // The counter lives outside the body, so it goes on counting when the body is run again.
      ++runs;
      if (auto r = tx.Exec(Insert(c.name), nullptr); !r) return Fail(r.error());
      if (runs <= c.failures) {
        if (auto r = tx.Exec(Raise(c.sqlstate), nullptr); !r) return Fail(r.error());
      }
      return {};
    });
    EXPECT_EQ(runs, c.attempts) << c.name;
    EXPECT_EQ(static_cast<bool>(done), c.succeeds) << c.name;
    if (!done) {
      EXPECT_EQ(done.error().sqlstate, c.sqlstate) << c.name;
    }
    EXPECT_EQ(Stored(), c.succeeds ? 1 : 0) << c.name;
    ExpectOutsideTransaction();
  }
}

// Tests that change the schema (triggers) or end server processes: a cluster of their own.
class NewBudgetAtomicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster = new OwnCluster(); }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  void SetUp() override {
    const auto& info = cluster->info();
    db = pgwire::Connect(info.address, "tallywise", info.appPassword, "tallywise");
    // A pool apart from db's, so the admin can look and act while a statement of db is stuck in
    // the server.
    admin = pgwire::Connect(info.address, "tallywise", info.appPassword, "tallywise");
    ids = std::move(*ulid::NewGenerator());
    repo = std::make_unique<storage::Repository>(*db, *ids);
    // The new ULID in the address keeps the users of different tests apart, as they share one
    // database.
    owner = User{"", "owner" + ids->New() + "@example.org", "p", "Owner", {}};
    ASSERT_TRUE(repo->CreateUser(owner));
  }
  void TearDown() override {
    // The cluster outlives the test, so a trigger left behind would break the next one. IF EXISTS
    // covers tests that already dropped it.
    ASSERT_TRUE(admin->Exec("DROP TRIGGER IF EXISTS injected ON user_budgets", nullptr));
  }
  // Trigger makes every membership insert run `body` (PL/pgSQL) first.
  void Trigger(const std::string& body) {
    // `body` is given without a closing semicolon, which is added here. RETURN NEW lets the insert
    // go ahead; a BEFORE trigger that returned NULL would skip the row silently.
    auto made = admin->Exec(
        "CREATE OR REPLACE FUNCTION injected() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN " +
            body + "; RETURN NEW; END$$; DROP TRIGGER IF EXISTS injected ON user_budgets; "
                   "CREATE TRIGGER injected BEFORE INSERT ON user_budgets FOR EACH ROW EXECUTE "
                   "FUNCTION injected()",
        nullptr);
    ASSERT_TRUE(made) << made.error().message;
  }
  long long Budgets(std::string_view name) {
    return Number(*admin, fmt::format("SELECT count(*) FROM budgets WHERE name = '{}'", name));
  }

  static OwnCluster* cluster;
  std::unique_ptr<pgwire::DB> db, admin;
  std::unique_ptr<ulid::UlidGenerator> ids;
  // Declared after db and ids, from which it is built, so it is destroyed before them.
  std::unique_ptr<storage::Repository> repo;
  User owner;
};
OwnCluster* NewBudgetAtomicTest::cluster = nullptr;

TEST_F(NewBudgetAtomicTest, FailedMembershipInsertLeavesNoBudget) {
  Trigger("RAISE EXCEPTION 'membership refused'");
  auto b = repo->NewBudget("Refused", owner.ID);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("membership refused"), std::string::npos) << b.error().message;
  EXPECT_EQ(Budgets("Refused"), 0);

  // Without the trigger the same operation stores both rows.
  ASSERT_TRUE(admin->Exec("DROP TRIGGER injected ON user_budgets", nullptr));
  // The same name is used again, so a count of 1 afterwards also shows that the refused attempt
  // left nothing.
  auto stored = repo->NewBudget("Refused", owner.ID);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(Budgets("Refused"), 1);
  auto listed = repo->BudgetsForUser(owner.ID);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, stored->ID);
}

TEST_F(NewBudgetAtomicTest, ConnectionLostBetweenTheInsertsLeavesNoBudget) {
  Trigger("PERFORM pg_sleep(30)");
  // NewBudget blocks while the trigger sleeps, so it runs on a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return repo->NewBudget("Cut", owner.ID); });
  // The server process stuck in the membership insert, after the budget insert, is ended.
  long long ended = 0;
  // Up to 200 tries 25 ms apart give about 5 seconds of waiting, well within the trigger's
  // 30-second sleep.
  for (int tries = 0; tries < 200 && ended == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Waiting on PgSleep shows that the process is inside the trigger and not merely about to
    // insert. The admin's own query starts with SELECT, so the LIKE pattern does not match it.
    ended = Number(*admin,
                   "SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                   "WHERE query LIKE 'INSERT INTO \"user_budgets\"%' AND wait_event = 'PgSleep') "
                   "AS t");
  }
  ASSERT_EQ(ended, 1);
  auto b = pending.get();
  ASSERT_FALSE(b);
  EXPECT_EQ(Budgets("Cut"), 0);

  // The pool dropped the cut connection and serves on.
  ASSERT_TRUE(admin->Exec("DROP TRIGGER injected ON user_budgets", nullptr));
  auto again = repo->NewBudget("Cut", owner.ID);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(Budgets("Cut"), 1);
}

TEST_F(NewBudgetAtomicTest, ServerCrashBetweenTheInsertsLeavesNoBudget) {
  Trigger("PERFORM pg_sleep(30)");
  auto pending = std::async(std::launch::async, [&] { return repo->NewBudget("Down", owner.ID); });
  long long stuck = 0;
  for (int tries = 0; tries < 200 && stuck == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // This only looks for the stuck insert and leaves it running, so that the crash strikes in the
    // middle of the transaction.
    stuck = Number(*admin, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO "
                           "\"user_budgets\"%' AND wait_event = 'PgSleep'");
  }
  ASSERT_EQ(stuck, 1);
  cluster->Crash();
  auto b = pending.get();
  ASSERT_FALSE(b);
  cluster->Start();
  // The second statement is sent only if the first one fails.
  ASSERT_TRUE(admin->Exec("SELECT 1", nullptr).has_value() ||
              admin->Exec("SELECT 1", nullptr).has_value());  // the first meets the cut link
  // The budget row was written but never committed, so it must not be visible after the server has
  // recovered.
  EXPECT_EQ(Budgets("Down"), 0);
}

}  // namespace
