// model.cpp: column-by-name mapping and timestamp parsing.
#include "storage/model.hpp"

#include <fmt/format.h>

#include <chrono>
#include <charconv>
#include <ctime>

namespace tallywise::storage {

namespace {

Error BadTime(std::string_view text) {
  return Error{fmt::format("pg: cannot parse timestamp {}", pgwire::QuoteString(text))};
}

// Digits reads exactly `n` digits (n = 0: one or more) from the front of `s`.
bool Digits(std::string_view& s, std::size_t n, std::int64_t& out) {
  std::size_t len = 0;
  while (len < s.size() && s[len] >= '0' && s[len] <= '9' && (n == 0 || len < n)) ++len;
  // Twelve digits at most keep the sum far inside 64 bits. A refusal leaves both s and out
  // untouched.
  if (len == 0 || (n != 0 && len != n) || len > 12) return false;
  out = 0;
  for (std::size_t i = 0; i < len; ++i) out = out * 10 + (s[i] - '0');
  s.remove_prefix(len);
  return true;
}

bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// NULL and an empty text both become an empty string, so the model cannot tell them apart
// afterwards.
Status SetText(std::string& field, std::optional<std::string_view> value) {
  field = value ? std::string(*value) : std::string();
  return {};
}

Error NoColumn(std::string_view column, std::string_view model) {
  return Error{fmt::format("pg: can't find column={} in model={}", column, model)};
}

}  // namespace

// Reads a text such as 2024-03-05 14:30:00.25+02 from front to back, each helper cutting off what
// it accepted, so whatever is left in s at the end is an error.
Result<tallywise::Time> ParseTimestamp(std::string_view text) {
  std::string_view s = text;
  std::int64_t year, month, day, hour, minute, second;
  std::size_t yearDigits = s.find('-');
  // The year may have more than four digits, so its length is checked by the place of the first
  // dash. This also refuses infinity (no dash) and -infinity (dash at 0).
  if (yearDigits == std::string_view::npos || yearDigits < 4 || !Digits(s, 0, year) || !Take(s, '-') || !Digits(s, 2, month) ||
      !Take(s, '-') || !Digits(s, 2, day) || !Take(s, ' ') || !Digits(s, 2, hour) ||
      !Take(s, ':') || !Digits(s, 2, minute) || !Take(s, ':') || !Digits(s, 2, second)) {
    return std::unexpected(BadTime(text));
  }
  std::int32_t nanos = 0;
  if (Take(s, '.')) {
    std::size_t len = 0;
    while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
    if (len == 0 || len > 9) return std::unexpected(BadTime(text));
    // Missing places count as zeros, so .25 becomes 250000000 nanoseconds.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < len ? s[i] - '0' : 0);
    s.remove_prefix(len);
  }
  // Beyond the calendar's range the year would wrap when narrowed to int.
  if (year > 32767) return std::unexpected(BadTime(text));
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                     std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // The date must be checked before sys_days, which would turn February 30 into some other day.
  // Second 60 is let through and rolls into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::unexpected(BadTime(text));
  // The wall time is counted as if it were UTC: 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  // The offset is taken off only at the end, so with +01 the result is 86400.
  std::int64_t civil = sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 +
                       minute * 60 + second;

  std::int64_t offset = 0;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    std::int64_t oh = 0, om = 0, os = 0;
    if (!Digits(s, 2, oh)) return std::unexpected(BadTime(text));
    // Minutes and seconds are optional: +02, +05:30 and +00:19:32 are all read.
    if (Take(s, ':')) {
      if (!Digits(s, 2, om)) return std::unexpected(BadTime(text));
      if (Take(s, ':') && !Digits(s, 2, os)) return std::unexpected(BadTime(text));
    }
    if (om > 59 || os > 59) return std::unexpected(BadTime(text));
    // The sign applies to the whole sum: -05:30 gives -(18000 + 1800) = -19800.
    offset = sign * (oh * 3600 + om * 60 + os);
  } else if (s.empty()) {
    // No offset: the wall time is in the process's local zone.
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    // A negative value makes mktime work out for itself whether daylight saving time applies on
    // that date.
    tm.tm_isdst = -1;
    std::time_t local = std::mktime(&tm);
    // mktime gives the true instant, so its distance from the wall time is the local zone's offset
    // at that moment.
    offset = civil - static_cast<std::int64_t>(local);
  }
  // A trailing BC or any other unread text ends here.
  if (!s.empty()) return std::unexpected(BadTime(text));
  return tallywise::Time{civil - offset, nanos, static_cast<std::int32_t>(offset)};
}

// Columns are matched by name, so their order in a statement does not matter. An unknown name is
// an error: a statement that returns a new column needs a branch here first.
Status SetColumn(tallywise::User& user, std::string_view column,
                 std::optional<std::string_view> value) {
  if (column == "id") return SetText(user.ID, value);
  if (column == "email") return SetText(user.Email, value);
  if (column == "password") return SetText(user.Password, value);
  if (column == "name") return SetText(user.Name, value);
  return std::unexpected(NoColumn(column, "User"));
}

Status SetColumn(tallywise::Budget& budget, std::string_view column,
                 std::optional<std::string_view> value) {
  if (column == "id") return SetText(budget.ID, value);
  if (column == "name") return SetText(budget.Name, value);
  if (column == "last_modification") {
    // A NULL time resets the field to a default Time instead of failing.
    if (!value) {
      budget.LastModification = tallywise::Time{};
      return {};
    }
    auto t = ParseTimestamp(*value);
    if (!t) return std::unexpected(t.error());
    budget.LastModification = *t;
    return {};
  }
  return std::unexpected(NoColumn(column, "Budget"));
}

Status SetColumn(tallywise::UserBudget& link, std::string_view column,
                 std::optional<std::string_view> value) {
  if (column == "user_id") return SetText(link.UserID, value);
  if (column == "budget_id") return SetText(link.BudgetID, value);
  return std::unexpected(NoColumn(column, "UserBudget"));
}

Status BudgetListSink::Columns(std::span<const std::string> names) {
  // Row subtracts kBudgetColumns from the column count, which would wrap around for a shorter
  // listing.
  if (names.size() < kBudgetColumns) return Fail("pg: budget listing returned too few columns");
  // The names are copied because Row needs them after this call has returned.
  names_.assign(names.begin(), names.end());
  return {};
}

Status BudgetListSink::Row(std::span<const std::optional<std::string_view>> values) {
  if (values.size() != names_.size()) return Fail("pg: data row does not match its description");
  // The leading user_budgets columns only repeat the user's id and the budget's; skipped.
  std::size_t split = values.size() - kBudgetColumns;
  tallywise::Budget budget;
  // The skipped columns could not be passed on, since SetColumn for a Budget refuses user_id.
  for (std::size_t i = split; i < values.size(); ++i) {
    if (auto s = SetColumn(budget, names_[i], values[i]); !s) return s;
  }
  // The budget is added only once each of its columns was read, so a bad row leaves no half-filled
  // entry in the list.
  out_.push_back(std::move(budget));
  return {};
}

}  // namespace tallywise::storage
