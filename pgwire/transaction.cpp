// transaction.cpp: BEGIN, the body, COMMIT or ROLLBACK on one held connection, and the retry.
#include "pgwire/transaction.hpp"

#include <memory>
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

Status attempt(Pool& pool, const TransactionBody& body) {
  auto held = pool.Acquire("BEGIN");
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

}  // namespace

bool RetriesTransaction(const Error& e) {
  return e.kind == ErrorKind::kServer && (e.sqlstate == "40001" || e.sqlstate == "40P01");
}

Result<std::int64_t> Tx::Exec(std::string_view sql, RowSink* sink) {
  return conn_.Query(sql, sink);
}

Status Tx::ExecOne(std::string_view sql, RowSink* sink) {
  auto rows = Exec(sql, sink);
  if (!rows) return Fail(rows.error());
  if (*rows == 0) return Fail("pg: no rows in result set", ErrorKind::kNoRows);
  if (*rows > 1) return Fail("pg: multiple rows in result set", ErrorKind::kMultipleRows);
  return {};
}

Status RunTransaction(Pool& pool, const TransactionBody& body) {
  for (int attempts = 1;; ++attempts) {
    Status done = attempt(pool, body);
    if (done || attempts == kTransactionAttempts || !RetriesTransaction(done.error())) {
      return done;
    }
  }
}

}  // namespace tallywise::pgwire
