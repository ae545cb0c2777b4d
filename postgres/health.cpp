// health.cpp: the health check of Repository.
#include "postgres/repository.hpp"
#include "postgres/statements.hpp"

namespace tallywise::postgres {

Status Repository::Ping() {
  if (auto rows = db_.Exec(statements::kPing, nullptr); !rows) return Fail(rows.error());
  return {};
}

}  // namespace tallywise::postgres
