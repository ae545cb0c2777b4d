/*
 * Asks storage afresh for the token user's budgets whenever a template reads them.
 */
#include "http/data.hpp"

namespace tallywise::http {

std::vector<tallywise::Budget> TemplateData::GetBudgets() const {
  auto budgets = budgetService.BudgetsForUser(Token.GetID());
  if (!budgets) return {};
  return std::move(*budgets);
}

}  // namespace tallywise::http
