// param.hpp: one value bound to a statement parameter ($1, $2, ...), in text form.
//
// A bound value travels beside the statement text, never inside it, so no quoting is needed
// and no value can change what the statement does. Values are copied into the Param, so a
// list of them may be built from temporaries and kept.
//
// Example:
//   std::vector<Param> params{name, budgetID, std::int64_t{42}, true, std::nullopt};
//   // $1 'name's text, $2 the id, $3 '42', $4 'true', $5 NULL
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywise::pgwire {

class Param {
 public:
  // Param(std::nullopt) is NULL.
  Param(std::nullopt_t) {}  // NOLINT: implicit on purpose, so lists of values read naturally
  Param(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  Param(const char* text) : value_(std::string(text)) {}       // NOLINT
  Param(std::string text) : value_(std::move(text)) {}         // NOLINT
  // Integers in decimal; the server converts the text to the parameter's type.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T number) : value_(std::to_string(number)) {}  // NOLINT
  // Booleans as "true" / "false". A template, so that no pointer or integer becomes a bool.
  template <std::same_as<bool> T>
  Param(T flag) : value_(flag ? "true" : "false") {}  // NOLINT
  // An optional value: NULL when empty.
  template <class T>
  Param(const std::optional<T>& maybe) {  // NOLINT
    if (maybe) value_ = Param(*maybe).value_;
  }

  // Value is the text sent, or nullopt for NULL.
  [[nodiscard]] const std::optional<std::string>& Value() const { return value_; }

 private:
  std::optional<std::string> value_;
};

// Params is the list of values of one statement, $1 first; `{a, b}` makes one.
using Params = std::vector<Param>;

}  // namespace tallywise::pgwire
