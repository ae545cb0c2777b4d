// model.hpp: mapping result rows onto the domain records, by column name.
//
// Text columns are taken as received (NULL gives ""); "last_modification" is parsed from the
// server's ISO text form (NULL gives the zero instant). A column that names no field fails with
// "pg: can't find column=NAME in model=RECORD".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pgwire/conn.hpp"
#include "tallywise.hpp"

namespace tallywise::storage {

// ParseTimestamp reads "YYYY-MM-DD HH:MM:SS[.fraction]" (up to nine fraction digits) with an
// optional offset "+hh", "+hh:mm" or "+hh:mm:ss" (or "-"), keeping the offset; without one the
// process's local zone applies. Fails with a "pg: " error on anything else.
[[nodiscard]] Result<tallywise::Time> ParseTimestamp(std::string_view text);

// SetColumn assigns one column value to the field it names.
[[nodiscard]] Status SetColumn(tallywise::User& user, std::string_view column,
                               std::optional<std::string_view> value);
[[nodiscard]] Status SetColumn(tallywise::Budget& budget, std::string_view column,
                               std::optional<std::string_view> value);
[[nodiscard]] Status SetColumn(tallywise::UserBudget& link, std::string_view column,
                               std::optional<std::string_view> value);

// RecordSink maps every row onto one record (the last row wins).
template <class Record>
class RecordSink final : public pgwire::RowSink {
 public:
  explicit RecordSink(Record& record) : record_(record) {}
  Status Columns(std::span<const std::string> names) override {
    names_.assign(names.begin(), names.end());
    return {};
  }
  Status Row(std::span<const std::optional<std::string_view>> values) override {
    if (values.size() != names_.size()) return Fail("pg: data row does not match its description");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto s = SetColumn(record_, names_[i], values[i]); !s) return s;
    }
    return {};
  }

 private:
  Record& record_;
  std::vector<std::string> names_;
};

// BudgetListSink takes rows of the budget listing: the columns of user_budgets first (set
// aside, whatever they are), then the three budget columns, mapped by name onto one Budget per
// row, appended in the order received.
class BudgetListSink final : public pgwire::RowSink {
 public:
  explicit BudgetListSink(std::vector<tallywise::Budget>& out) : out_(out) {}
  Status Columns(std::span<const std::string> names) override;
  Status Row(std::span<const std::optional<std::string_view>> values) override;

 private:
  static constexpr std::size_t kBudgetColumns = 3;
  std::vector<tallywise::Budget>& out_;
  std::vector<std::string> names_;
};

}  // namespace tallywise::storage
