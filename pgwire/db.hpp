// db.hpp: the database handle: connection settings and the pool behind them.
//
// Example:
//   std::unique_ptr<DB> db = Connect("127.0.0.1:5432", "tallywise", password, "tallywise");
//   auto rows = db->Exec("SELECT 1", nullptr);  // Result<std::int64_t>
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pgwire/conn.hpp"
#include "pgwire/pool.hpp"
#include "pgwire/transaction.hpp"
#include "base/result.hpp"

namespace tallywise::pgwire {

class DB {
 public:
  DB(Settings settings, PoolOptions options) : pool_(std::move(settings), options) {}
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Exec runs `sql` once (no retry) on a pooled connection and returns the row count of the
  // completion tag; rows go to `sink` (null when none are wanted). Errors: the pool's (see
  // Pool::Acquire), the server's ("SEVERITY #CODE MESSAGE (addr=...)", kind kServer or
  // kServerFatal), the sink's, or a broken connection's. Thread-safe.
  [[nodiscard]] Result<std::int64_t> Exec(std::string_view sql, RowSink* sink);

  // ExecOne is Exec that also requires the tag to report exactly one row: "pg: no rows in
  // result set" (kNoRows) or "pg: multiple rows in result set" (kMultipleRows) otherwise. An
  // error of the statement or the sink comes first.
  [[nodiscard]] Status ExecOne(std::string_view sql, RowSink* sink);

  // InTransaction runs `body` in one transaction on one pooled connection, retried whole on a
  // serialization failure or deadlock (transaction.hpp, RunTransaction). Thread-safe.
  [[nodiscard]] Status InTransaction(const TransactionBody& body);

 private:
  Pool pool_;
};

// Connect makes the handle for `server` (host:port; empty means localhost:5432), sending
// `user` and `database` at start-up exactly as given and `password` only when the server asks.
// Opens no connection and cannot fail. Pool: 20 connections, 30 s wait, 5 s connect timeout.
// `sslMode` other than kDisable asks every connection for TLS (`sslRootCert`: the CA file that
// kVerifyFull checks the server's certificate against).
[[nodiscard]] std::unique_ptr<DB> Connect(std::string server, std::string user,
                                          std::string password, std::string database,
                                          SslMode sslMode = SslMode::kDisable,
                                          std::string sslRootCert = "");

}  // namespace tallywise::pgwire
