// rows.hpp: a RowSink that keeps every row, and typed reading of its values.
//
// Stores read small results: a few rows of a few columns. Rows copies each value (text form,
// NULL as nullopt) so that the result outlives the statement; columns are addressed by their
// position in the select list. The typed accessors fail, as values, on NULL or on text that
// is not of the type asked for, naming the column.
//
// Example:
//   Rows rows;
//   if (auto r = db.Execute("SELECT id, name, version, archived FROM budgets WHERE owner = $1",
//                           {userID}, &rows); !r) return Fail(r.error());
//   for (const Row& row : rows) {
//     std::string id = row.Text(0);
//     auto version = row.Int64(2);     // Result<std::int64_t>
//     if (!version) return Fail(version.error());
//     auto archived = row.Bool(3);     // Result<bool>
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pgwire/conn.hpp"

namespace tallywise::pgwire {

// Row is one result row. Every accessor takes the column's position (0 is the first) and
// requires it to be below Size(), as Rows guarantees for rows it made.
class Row {
 public:
  Row(std::vector<std::optional<std::string>> values, const std::vector<std::string>* names)
      : values_(std::move(values)), names_(names) {}

  [[nodiscard]] std::size_t Size() const { return values_.size(); }
  [[nodiscard]] bool IsNull(std::size_t column) const { return !values_[column]; }
  // Value is the column as received: its text, or nullopt for NULL.
  [[nodiscard]] const std::optional<std::string>& Value(std::size_t column) const {
    return values_[column];
  }
  // Text is the column's text; NULL gives "".
  [[nodiscard]] std::string Text(std::size_t column) const;
  // Int64 reads an integer column (smallint, integer, bigint); fails on NULL, on other text,
  // and outside the range of int64.
  [[nodiscard]] Result<std::int64_t> Int64(std::size_t column) const;
  // OptionalInt64 is Int64 with NULL as nullopt.
  [[nodiscard]] Result<std::optional<std::int64_t>> OptionalInt64(std::size_t column) const;
  // Bool reads a boolean column ("t" or "f"); fails on NULL and on other text.
  [[nodiscard]] Result<bool> Bool(std::size_t column) const;

 private:
  std::string name(std::size_t column) const;

  std::vector<std::optional<std::string>> values_;
  const std::vector<std::string>* names_;  // owned by the Rows, for messages
};

// Rows collects every row of the statements it is given to, in the order received. Not
// thread-safe; the pool may call it on another thread while its owner waits, never at once.
class Rows final : public RowSink {
 public:
  Rows() = default;
  Rows(const Rows&) = delete;  // the rows point at the column names
  Rows& operator=(const Rows&) = delete;

  Status Columns(std::span<const std::string> names) override;
  Status Row(std::span<const std::optional<std::string_view>> values) override;

  [[nodiscard]] std::size_t size() const { return rows_.size(); }
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  [[nodiscard]] const pgwire::Row& operator[](std::size_t i) const { return rows_[i]; }
  [[nodiscard]] auto begin() const { return rows_.begin(); }
  [[nodiscard]] auto end() const { return rows_.end(); }
  // ColumnNames are the names of the last RowDescription.
  [[nodiscard]] const std::vector<std::string>& ColumnNames() const { return names_; }
  // Clear drops every row, for a transaction body that runs again.
  void Clear() { rows_.clear(); }

 private:
  std::vector<std::string> names_;
  std::vector<pgwire::Row> rows_;
};

}  // namespace tallywise::pgwire
