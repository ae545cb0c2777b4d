// transaction.hpp: several statements that take effect together or not at all.
//
// A transaction holds one pooled connection from BEGIN to COMMIT (simple queries, as every
// statement of this client). When the body or COMMIT fails, the client sends ROLLBACK, and the
// connection goes back to the pool only when the server confirms it is outside a transaction
// block again; when the rollback cannot be sent or read, the connection is dropped, and the
// server rolls the transaction back as the session ends. A transaction that the server aborted
// as a serialization failure or a deadlock victim is run again from BEGIN, body included, up to
// kTransactionAttempts times in all.
//
// Example:
//   auto done = db.InTransaction([&](Tx& tx) -> Status {
//     if (auto r = tx.Exec(first, nullptr); !r) return Fail(r.error());
//     if (auto r = tx.Exec(second, nullptr); !r) return Fail(r.error());
//     return {};
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "pgwire/conn.hpp"
#include "pgwire/pool.hpp"
#include "base/result.hpp"

namespace tallywise::pgwire {

// kTransactionAttempts is how often a transaction is run in all while the server aborts it as
// a serialization failure or deadlock.
inline constexpr int kTransactionAttempts = 3;

// RetriesTransaction is true for the server errors after which running the same transaction
// again can succeed: SQLSTATE 40001 (serialization_failure) and 40P01 (deadlock_detected). The
// server has rolled the transaction back then; nothing of it took effect.
[[nodiscard]] bool RetriesTransaction(const Error& e);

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

 private:
  Conn& conn_;
};

using TransactionBody = std::function<Status(Tx&)>;

// RunTransaction runs `body` between BEGIN and COMMIT on one connection of `pool`, retried as
// described above. Returns the body's error, COMMIT's, or the pool's; a body that returns
// success although a statement of it failed gets "pg: transaction aborted by a failed
// statement" and nothing is committed. A failed COMMIT whose connection broke may have
// committed or not; it is reported and never retried. Thread-safe.
[[nodiscard]] Status RunTransaction(Pool& pool, const TransactionBody& body);

}  // namespace tallywise::pgwire
