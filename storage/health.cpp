// health.cpp: the health check of Repository.
#include "storage/repository.hpp"
#include "storage/statements.hpp"

namespace tallywise::storage {

Status Repository::Ping() {
  if (auto rows = db_.Exec(statements::kPing, nullptr); !rows) return Fail(rows.error());
  return {};
}

}  // namespace tallywise::storage
