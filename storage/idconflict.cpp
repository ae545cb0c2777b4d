// idconflict.cpp: the primary-key refusal test.
#include "storage/idconflict.hpp"

namespace tallywise::storage {

bool IdentifierTaken(const Error& e, std::string_view table) {
  constexpr std::string_view kUniqueViolation = "23505";
  constexpr std::string_view kPrimaryKeySuffix = "_pkey";
  std::string_view constraint = e.constraint;
  // The size test makes prefix and suffix cover the whole name: for table budgets only the 12
  // characters of budgets_pkey pass, while a longer budgets_old_pkey is refused.
  return e.kind == ErrorKind::kServer && e.sqlstate == kUniqueViolation &&
         constraint.size() == table.size() + kPrimaryKeySuffix.size() &&
         constraint.starts_with(table) && constraint.ends_with(kPrimaryKeySuffix);
}

}  // namespace tallywise::storage
