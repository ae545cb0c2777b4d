// transaction.cpp: BEGIN, the body, COMMIT or ROLLBACK on one held connection, and the retry.
#include "pgwire/transaction.hpp"

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <utility>

namespace tallywise::pgwire {

namespace {

// Sends ROLLBACK; true when the server confirms the session is outside a transaction block,
// so that the connection can serve the next statement.
bool rollBack(Conn& conn) {
  if (conn.Broken() || conn.AwaitingReply()) return false;
  auto rolledBack = conn.Query("ROLLBACK", nullptr);
  return rolledBack && conn.TransactionStatus() == 'I';
}

Status attempt(Pool& pool, const TransactionBody& body, Isolation isolation) {
  auto held = pool.Acquire(BeginStatement(isolation));
  if (!held) return Fail(held.error());
  std::unique_ptr<Conn> conn = std::move(*held);
  if (auto begun = conn->Receive(nullptr); !begun) {
    pool.Release(std::move(conn), &begun.error());
    return Fail(begun.error());
  }

  Status outcome;
  {
    Tx tx(*conn);
    outcome = body(tx);
  }
  if (outcome && conn->TransactionStatus() != 'T') {
    // A statement failed and the body went on as if not; COMMIT would only roll back.
    outcome = Fail("pg: transaction aborted by a failed statement");
  }
  if (outcome) {
    auto committed = conn->Query("COMMIT", nullptr);
    if (!committed) outcome = Fail(committed.error());
  }
  if (outcome) {
    pool.Release(std::move(conn), nullptr);
    return outcome;
  }
  if (conn->TransactionStatus() == 'I') {
    // COMMIT failed: the server has ended the transaction itself.
    pool.Release(std::move(conn), &outcome.error());
  } else if (rollBack(*conn)) {
    // The server confirmed the rollback: the connection is as good as a fresh one, whatever
    // the body's error was.
    pool.Release(std::move(conn), nullptr);
  } else {
    const Error drop{"pg: transaction could not be rolled back"};
    pool.Release(std::move(conn), &drop);
  }
  return outcome;
}

// Pause before run `attempt` (2, 3, ...) of a transaction the server aborted. Run again at once,
// it would meet the transaction it collided with still at work and collide again; a pause of a
// random length, doubling with each run, lets that one finish and keeps two retried
// transactions from meeting in step once more.
void backOff(int attempt) {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  const int ceilingUs = kRetryPause.count() << std::min(attempt - 2, 6);
  std::uniform_int_distribution<int> pause(ceilingUs / 2, ceilingUs);
  std::this_thread::sleep_for(std::chrono::microseconds(pause(jitter)));
}

}  // namespace

bool RetriesTransaction(const Error& e) {
  return e.kind == ErrorKind::kServer && (e.sqlstate == "40001" || e.sqlstate == "40P01");
}

Result<std::int64_t> Tx::Exec(std::string_view sql, RowSink* sink) {
  return conn_.Query(sql, sink);
}

Status ExactlyOne(const Result<std::int64_t>& rows) {
  if (!rows) return Fail(rows.error());
  if (*rows == 0) return Fail("pg: no rows in result set", ErrorKind::kNoRows);
  if (*rows > 1) return Fail("pg: multiple rows in result set", ErrorKind::kMultipleRows);
  return {};
}

Status Tx::ExecOne(std::string_view sql, RowSink* sink) { return ExactlyOne(Exec(sql, sink)); }

Result<std::int64_t> Tx::Execute(std::string_view sql, const Params& params, RowSink* sink) {
  return conn_.Execute(sql, params, sink);
}

Status Tx::ExecuteOne(std::string_view sql, const Params& params, RowSink* sink) {
  return ExactlyOne(Execute(sql, params, sink));
}

std::string_view BeginStatement(Isolation isolation) {
  switch (isolation) {
    case Isolation::kRepeatableRead:
      return "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case Isolation::kSerializable:
      return "BEGIN ISOLATION LEVEL SERIALIZABLE";
    case Isolation::kReadCommitted:
      break;
  }
  return "BEGIN ISOLATION LEVEL READ COMMITTED";
}

Status RunTransaction(Pool& pool, const TransactionBody& body, TransactionOptions options) {
  const int allowed = options.attempts < 1 ? 1 : options.attempts;
  for (int attempts = 1;; ++attempts) {
    if (attempts > 1) backOff(attempts);
    Status done = attempt(pool, body, options.isolation);
    if (done || attempts >= allowed || !RetriesTransaction(done.error())) {
      return done;
    }
  }
}

}  // namespace tallywise::pgwire
