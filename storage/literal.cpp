// literal.cpp: writing values into statement texts.
#include "storage/literal.hpp"

namespace tallywise::storage::statements {

std::string Literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    // PostgreSQL text cannot hold a zero byte, so it is dropped and the stored value comes out
    // shorter.
    if (c == '\0') continue;
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string KeyValue(std::string_view value) {
  // Comparing a column with = NULL is never true, so an empty key finds no row.
  return value.empty() ? std::string("NULL") : Literal(value);
}

// Fields id "b1", name "Food" and an empty last_modification end in VALUES ('b1', 'Food', DEFAULT)
// RETURNING "last_modification", which lets the caller read back what the server chose.
std::string Insert(std::string_view table, std::span<const Field> fields) {
  std::string columns, values, returning;
  for (const Field& f : fields) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += '"';
    columns += f.column;
    columns += '"';
    if (f.value.empty()) {
      values += "DEFAULT";
      if (!returning.empty()) returning += ", ";
      returning += '"';
      returning += f.column;
      returning += '"';
    } else {
      values += Literal(f.value);
    }
  }
  std::string sql = "INSERT INTO \"";
  sql += table;
  sql += "\" (" + columns + ") VALUES (" + values + ")";
  if (!returning.empty()) sql += " RETURNING " + returning;
  return sql;
}

}  // namespace tallywise::storage::statements
