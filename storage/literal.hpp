// literal.hpp: helpers that write values into statement texts (see statements.hpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "storage/statements.hpp"

namespace tallywise::storage::statements {

// KeyValue is the right-hand side of a comparison with a key column: NULL when empty.
[[nodiscard]] std::string KeyValue(std::string_view value);

// Field is one column of an INSERT; an empty value is written as DEFAULT and read back.
struct Field {
  std::string_view column;
  std::string_view value;
};

// Insert is `INSERT INTO "table" ("c1", ...) VALUES (v1, ...)`, followed by
// ` RETURNING "cK", ...` naming the columns written as DEFAULT, in order, when there are any.
[[nodiscard]] std::string Insert(std::string_view table, std::span<const Field> fields);

}  // namespace tallywise::storage::statements
