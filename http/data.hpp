// data.hpp: TemplateData, the record the budget pages are rendered from, and the bindings that
// let templates read it.
//
// Templates reach `.Token` (GetName, GetID, GetUsername, GetExpiry), `.Budget` (ID, Name; nothing
// on the dashboard) and `.GetBudgets` (a list of budgets with ID and Name). The storage service
// is private: templates can neither read it nor call through it.
//
// Example:
//   const TemplateData data(*token, nullptr, Service);
//   c.HTML(200, "dashboard", htmltemplate::Value::Of(data));
#pragma once

#include <tuple>
#include <vector>

#include "htmltemplate/value.hpp"
#include "tallywise.hpp"

namespace tallywise::http {

// TemplateData is made for one request and lives only while its template runs. It owns
// nothing: `token`, `budget` and `budgetService` must outlive it. Read-only after construction.
class TemplateData {
 public:
  TemplateData(const tallywise::Token& token, const tallywise::Budget* budget,
               tallywise::ModelService& budgetService)
      : Token(token), Budget(budget), budgetService(budgetService) {}

  // The verified session token of the request.
  const tallywise::Token& Token;
  // The budget of the budget page; null on the dashboard.
  const tallywise::Budget* Budget;

  // GetBudgets returns the budgets linked to the token's user, in storage's order. A storage
  // failure yields an empty list; the error is dropped. Calls the service once per call.
  [[nodiscard]] std::vector<tallywise::Budget> GetBudgets() const;

 private:
  tallywise::ModelService& budgetService;
};

}  // namespace tallywise::http

namespace tallywise::htmltemplate {

template <>
struct Binding<tallywise::Budget> {
  static constexpr std::string_view name = "Budget";
  static constexpr auto members =
      std::tuple{Bind("ID", &tallywise::Budget::ID), Bind("Name", &tallywise::Budget::Name)};
};

template <>
struct Binding<tallywise::Token> {
  static constexpr std::string_view name = "Token";
  static constexpr auto members = std::tuple{
      Bind("GetName", &tallywise::Token::GetName), Bind("GetID", &tallywise::Token::GetID),
      Bind("GetUsername", &tallywise::Token::GetUsername),
      Bind("GetExpiry", &tallywise::Token::GetExpiry)};
};

template <>
struct Binding<tallywise::http::TemplateData> {
  static constexpr std::string_view name = "TemplateData";
  static constexpr auto members = std::tuple{
      // Token is a reference member, which has no member pointer; a small accessor reaches it.
      Bind("Token",
           [](const tallywise::http::TemplateData& d) -> const tallywise::Token& {
             return d.Token;
           }),
      Bind("Budget", &tallywise::http::TemplateData::Budget),
      Bind("GetBudgets", &tallywise::http::TemplateData::GetBudgets)};
};

}  // namespace tallywise::htmltemplate
