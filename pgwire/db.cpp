// db.cpp: Connect and running one statement through the pool.
#include "pgwire/db.hpp"

#include <utility>

namespace tallywise::pgwire {

Result<std::int64_t> DB::Exec(std::string_view sql, RowSink* sink) {
  return pool_.Run(sql, sink);
}

Status DB::ExecOne(std::string_view sql, RowSink* sink) {
  // The row count is known only once the statement has finished, so a kNoRows or kMultipleRows
  // failure does not undo what the statement did, nor take back rows `sink` has already received.
  auto rows = Exec(sql, sink);
  if (!rows) return Fail(rows.error());
  if (*rows == 0) return Fail("pg: no rows in result set", ErrorKind::kNoRows);
  if (*rows > 1) return Fail("pg: multiple rows in result set", ErrorKind::kMultipleRows);
  return {};
}

Status DB::InTransaction(const TransactionBody& body) { return RunTransaction(pool_, body); }

std::unique_ptr<DB> Connect(std::string server, std::string user, std::string password,
                            std::string database, SslMode sslMode, std::string sslRootCert) {
  Settings settings =
      MakeSettings(std::move(server), std::move(user), std::move(password), std::move(database));
  // MakeSettings takes only the first four values, so the TLS choices are filled in here, before
  // `settings` is moved into the handle.
  settings.sslMode = sslMode;
  settings.sslRootCert = std::move(sslRootCert);
  return std::make_unique<DB>(std::move(settings), PoolOptions{});
}

}  // namespace tallywise::pgwire
