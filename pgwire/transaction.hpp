// transaction.hpp: several statements that take effect together or not at all.
//
// A transaction holds one pooled connection from BEGIN to COMMIT; between them the body runs
// simple queries (Exec) or bound statements (Execute) on it. BEGIN names the isolation level
// (READ COMMITTED unless the options ask for another), so a server default does not change it.
// When the body or COMMIT fails, the client sends ROLLBACK, and the
// connection goes back to the pool only when the server confirms it is outside a transaction
// block again; when the rollback cannot be sent or read, the connection is dropped, and the
// server rolls the transaction back as the session ends. A transaction that the server aborted
// as a serialization failure or a deadlock victim is run again from BEGIN, body included, up to
// kTransactionAttempts times in all (or as the options say), after a short random pause. The body must therefore do
// nothing but statements on `tx` that it cannot do again: keep what it reads in variables it
// resets at its start.
//
// Example:
//   auto done = db.InTransaction([&](Tx& tx) -> Status {
//     Rows held;
//     if (auto r = tx.ExecuteOne("SELECT version FROM budgets WHERE id = $1 FOR UPDATE",
//                                {budgetID}, &held); !r) return r;
//     if (auto r = tx.Execute("UPDATE budgets SET name = $1 WHERE id = $2", {name, budgetID},
//                             nullptr); !r) return Fail(r.error());
//     return {};
//   }, {.isolation = Isolation::kSerializable});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pgwire/conn.hpp"
#include "pgwire/param.hpp"
#include "pgwire/pool.hpp"
#include "base/result.hpp"

namespace tallywise::pgwire {

// kTransactionAttempts is how often a transaction is run in all while the server aborts it as
// a serialization failure or deadlock.
inline constexpr int kTransactionAttempts = 3;

// kRetryPause bounds the pause before the second run of an aborted transaction; each further
// run's bound doubles. The pause is random, between half the bound and the bound.
inline constexpr std::chrono::microseconds kRetryPause{4000};

// RetriesTransaction is true for the server errors after which running the same transaction
// again can succeed: SQLSTATE 40001 (serialization_failure) and 40P01 (deadlock_detected). The
// server has rolled the transaction back then; nothing of it took effect.
[[nodiscard]] bool RetriesTransaction(const Error& e);

enum class Isolation { kReadCommitted, kRepeatableRead, kSerializable };

struct TransactionOptions {
  Isolation isolation = Isolation::kReadCommitted;
  int attempts = kTransactionAttempts;  // runs in all while retried; at least 1
};

// BeginStatement is the BEGIN text for `isolation`, e.g. "BEGIN ISOLATION LEVEL SERIALIZABLE".
[[nodiscard]] std::string_view BeginStatement(Isolation isolation);

// Tx runs the statements of one transaction on the connection that holds it. Lives only while
// the body runs; not thread-safe.
class Tx {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Exec and ExecOne are DB::Exec and DB::ExecOne on this transaction's connection. After a
  // server error the transaction is aborted: the body should return that error.
  [[nodiscard]] Result<std::int64_t> Exec(std::string_view sql, RowSink* sink);
  [[nodiscard]] Status ExecOne(std::string_view sql, RowSink* sink);

  // Execute and ExecuteOne run a bound statement (Conn::Execute) on this transaction's
  // connection, with the same row rules and the same abort rule.
  [[nodiscard]] Result<std::int64_t> Execute(std::string_view sql, const Params& params,
                                             RowSink* sink);
  [[nodiscard]] Status ExecuteOne(std::string_view sql, const Params& params, RowSink* sink);

 private:
  Conn& conn_;
};

using TransactionBody = std::function<Status(Tx&)>;

// RunTransaction runs `body` between BEGIN and COMMIT on one connection of `pool`, retried as
// described above, at the isolation level of `options`. Returns the body's error, COMMIT's, or the pool's; a body that returns
// success although a statement of it failed gets "pg: transaction aborted by a failed
// statement" and nothing is committed. A failed COMMIT whose connection broke may have
// committed or not; it is reported and never retried. Thread-safe.
[[nodiscard]] Status RunTransaction(Pool& pool, const TransactionBody& body,
                                    TransactionOptions options = {});

// ExactlyOne turns the row count of a statement that must touch exactly one row into
// "pg: no rows in result set" (kNoRows) or "pg: multiple rows in result set" (kMultipleRows).
[[nodiscard]] Status ExactlyOne(const Result<std::int64_t>& rows);

}  // namespace tallywise::pgwire
