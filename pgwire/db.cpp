// db.cpp: Connect and running one statement through the pool.
#include "pgwire/db.hpp"

#include <utility>

namespace tallywise::pgwire {

Result<std::int64_t> DB::Exec(std::string_view sql, RowSink* sink) {
  return pool_.Run(sql, sink);
}

Status DB::ExecOne(std::string_view sql, RowSink* sink) { return ExactlyOne(Exec(sql, sink)); }

Result<std::int64_t> DB::Execute(std::string_view sql, const Params& params, RowSink* sink) {
  return pool_.Run(sql, params, sink);
}

Status DB::ExecuteOne(std::string_view sql, const Params& params, RowSink* sink) {
  return ExactlyOne(Execute(sql, params, sink));
}

Status DB::InTransaction(const TransactionBody& body, TransactionOptions options) {
  return RunTransaction(pool_, body, options);
}

std::unique_ptr<DB> Connect(std::string server, std::string user, std::string password,
                            std::string database, SslMode sslMode, std::string sslRootCert) {
  Settings settings =
      MakeSettings(std::move(server), std::move(user), std::move(password), std::move(database));
  settings.sslMode = sslMode;
  settings.sslRootCert = std::move(sslRootCert);
  return std::make_unique<DB>(std::move(settings), PoolOptions{});
}

}  // namespace tallywise::pgwire
