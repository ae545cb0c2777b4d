// rows.cpp: keeping rows and reading their values by type.
#include "pgwire/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tallywise::pgwire {

// Used only in error text: the quoted column name, or the bare position, such as 2, when no name
// is known for it.
std::string Row::name(std::size_t column) const {
  if (names_ != nullptr && column < names_->size()) return QuoteString((*names_)[column]);
  return fmt::format("{}", column);
}

// NULL and an empty string look the same here; IsNull or Value tells them apart.
std::string Row::Text(std::size_t column) const { return values_[column].value_or(""); }

Result<std::optional<std::int64_t>> Row::OptionalInt64(std::size_t column) const {
  const auto& v = values_[column];
  if (!v) return std::optional<std::int64_t>();
  std::int64_t n = 0;
  const char* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n);
  // The whole text must be the number: "12a" parses as 12 but stops before end, and a value beyond
  // int64 sets ec.
  if (ec != std::errc() || ptr != end || v->empty()) {
    return Fail(fmt::format("pg: column {} is not an integer: {}", name(column), QuoteString(*v)));
  }
  return n;
}

Result<std::int64_t> Row::Int64(std::size_t column) const {
  auto n = OptionalInt64(column);
  // The outer failure is unreadable text; the empty optional inside a success is NULL, refused
  // separately below.
  if (!n) return Fail(n.error());
  if (!*n) return Fail(fmt::format("pg: column {} is NULL", name(column)));
  return **n;
}

Result<bool> Row::Bool(std::size_t column) const {
  const auto& v = values_[column];
  if (!v) return Fail(fmt::format("pg: column {} is NULL", name(column)));
  if (*v == "t") return true;
  if (*v == "f") return false;
  return Fail(fmt::format("pg: column {} is not a boolean: {}", name(column), QuoteString(*v)));
}

Status Rows::Columns(std::span<const std::string> names) {
  // Once rows are kept, only the same names in the same order pass; while empty, any names replace
  // the old ones.
  if (!rows_.empty() && !std::equal(names.begin(), names.end(), names_.begin(), names_.end())) {
    // Rows of different shapes in one Rows would be read by the wrong positions.
    return Fail("pg: rows of statements with different columns in one Rows");
  }
  names_.assign(names.begin(), names.end());
  return {};
}

Status Rows::Row(std::span<const std::optional<std::string_view>> values) {
  // Keeps each row as wide as names_, so a position valid for the names is valid in the row.
  if (values.size() != names_.size()) return Fail("pg: data row does not match its description");
  std::vector<std::optional<std::string>> copy;
  copy.reserve(values.size());
  for (const auto& v : values) {
    copy.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
  }
  // Each row points at the names_ member itself, so growth of rows_ leaves that pointer valid.
  rows_.emplace_back(std::move(copy), &names_);
  return {};
}

}  // namespace tallywise::pgwire
