// sharingpages.hpp: the plain records the sharing pages are rendered from, and their bindings.
//
// Handlers fill these; templates only render them. The template language has no conditions, so
// a part shown only sometimes is a list of zero or one entries (`OwnerForms`, `Error`, ...).
// Every record that a form is rendered from carries the budget's ID and the form token itself,
// because a template inside a range sees only the entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "htmltemplate/value.hpp"

namespace tallywise::http {

// The navigation every sharing page shows.
struct Layout {
  std::string Title;
  std::string UserName;
  std::string BudgetID;    // empty on pages of no budget
  std::string BudgetName;
  // The budget's sections that exist, each at /budgets/BudgetID/Slug.
  struct Section {
    std::string Name;
    std::string BudgetID;
    std::string Slug;
  };
  std::vector<Section> Sections;
  std::vector<Layout> InBudget() const;  // this layout once when it has a budget
  std::vector<Layout> SignedIn() const;  // this layout once when a user is shown
};

// A message shown next to the field it is about.
struct FieldError {
  std::string Text;
};

// An <option> of the role menu; `Chosen` holds it once when it is the member's role, `Other`
// once when it is not (the escaper allows no attribute made by an action).
struct RoleOption {
  std::string Value;
  std::string Label;
  std::vector<RoleOption> Chosen;
  std::vector<RoleOption> Other;
};

// One member's row. `Forms` and `RemoveForm` read as the row itself once (when `MayChange`
// and `MayRemove` say the viewer may use those forms) or as nothing; `Options` is the role menu
// with the member's role chosen, one shared list per role.
struct MemberRow {
  std::string UserID;
  std::string Name;
  std::string Email;
  std::string RoleName;
  std::string You;  // "(you)" on the viewer's own row
  std::int64_t Version = 0;
  std::string BudgetID;
  std::string FormToken;
  const std::vector<RoleOption>* Options = nullptr;
  std::vector<FieldError> Error;
  bool MayChange = false;  // an owner's page: the role form
  bool MayRemove = false;  // an owner's page, on every row but their own
};

// The owner's forms: rename and delete.
struct OwnerForms {
  std::string BudgetID;
  std::string FormToken;
  std::int64_t Version = 0;
  std::string NameValue;
  std::vector<FieldError> NameError;
  std::string ConfirmValue;
  std::vector<FieldError> ConfirmError;
};

// One open invitation on the owner's page, with its revoke form.
struct InviteRow {
  std::string ID;
  std::string RoleName;
  std::string ExpiresAt;
  std::string BudgetID;
  std::string FormToken;
};

// The owner's invitation form (its one-time key made for this rendering) and the open links.
struct InviteForms {
  std::string BudgetID;
  std::string FormToken;
  std::string FormKey;
  std::vector<InviteRow> Open;
};

struct LeaveForm {
  std::string BudgetID;
  std::string FormToken;
  std::vector<FieldError> Error;
};

struct BudgetPage {
  Layout Nav;
  std::string Name;
  std::string MyRole;
  std::vector<FieldError> Message;  // a refusal that belongs to no one field
  std::vector<MemberRow> Members;
  std::vector<OwnerForms> Owner;
  std::vector<InviteForms> Invites;
  std::vector<LeaveForm> Leave;
};

// The page that shows a link just made, to copy.
struct InviteLinkPage {
  Layout Nav;
  std::string Link;
  std::string RoleName;
  std::string ExpiresAt;
  std::string BudgetID;
};

// An invitation as the person who opens its link sees it. Exactly one of the lists below holds
// one entry: what can be done with it now.
struct InvitePage {
  Layout Nav;
  std::string Token;
  std::string BudgetName;
  std::string InviterName;
  std::string RoleName;
  std::string Heading;
  std::string FormToken;
  std::string BudgetID;
  std::vector<InvitePage> Closed;     // used, expired, revoked: the reason in Heading
  std::vector<InvitePage> Member;     // already a member
  std::vector<InvitePage> Accept;     // logged in, may accept
  std::vector<InvitePage> LoggedOut;  // log in or register here
  std::string Email;                  // values of a refused form, and its message
  std::string Name;
  std::vector<FieldError> LoginError;
  std::vector<FieldError> RegisterError;
};

struct ActivityRow {
  std::string At;
  std::string ActorName;
  std::string What;
  std::string Before;
  std::string After;
};

struct ActivityView {
  Layout Nav;
  std::string BudgetID;
  std::vector<ActivityRow> Rows;
  std::vector<ActivityView> Empty;  // once when the log has no lines
  // Once when there are older lines: the key in `Next`.
  std::vector<ActivityView> More;
  std::string Next;
};

struct AccountPage {
  Layout Nav;
  std::string Name;
  std::string Email;
  std::string FormToken;
  std::string NameValue;
  std::vector<FieldError> SoleOwned;  // the names of the budgets that go with the account
  std::vector<FieldError> Done;       // what the last post did
  std::vector<FieldError> NameError;
  std::vector<FieldError> PasswordError;
  std::vector<FieldError> DeleteError;
};

// The page of a database without the sharing tables.
struct NotMigratedPage {
  Layout Nav;
};

}  // namespace tallywise::http

namespace tallywise::htmltemplate {

#define TW_BIND(T, field) Bind(#field, &tallywise::http::T::field)

template <>
struct Binding<tallywise::http::Layout::Section> {
  static constexpr std::string_view name = "Section";
  static constexpr auto members = std::tuple{TW_BIND(Layout::Section, Name),
                                             TW_BIND(Layout::Section, BudgetID),
                                             TW_BIND(Layout::Section, Slug)};
};
template <>
struct Binding<tallywise::http::Layout> {
  static constexpr std::string_view name = "Layout";
  static constexpr auto members = std::tuple{
      TW_BIND(Layout, Title), TW_BIND(Layout, UserName), TW_BIND(Layout, BudgetID),
      TW_BIND(Layout, BudgetName), TW_BIND(Layout, Sections), TW_BIND(Layout, InBudget),
      TW_BIND(Layout, SignedIn)};
};
template <>
struct Binding<tallywise::http::FieldError> {
  static constexpr std::string_view name = "FieldError";
  static constexpr auto members = std::tuple{TW_BIND(FieldError, Text)};
};
template <>
struct Binding<tallywise::http::RoleOption> {
  static constexpr std::string_view name = "RoleOption";
  static constexpr auto members = std::tuple{TW_BIND(RoleOption, Value), TW_BIND(RoleOption, Label),
                                             TW_BIND(RoleOption, Chosen), TW_BIND(RoleOption, Other)};
};
template <>
struct Binding<tallywise::http::MemberRow> {
  static constexpr std::string_view name = "MemberRow";
  static constexpr auto members = std::tuple{
      TW_BIND(MemberRow, UserID),   TW_BIND(MemberRow, Name),    TW_BIND(MemberRow, Email),
      TW_BIND(MemberRow, RoleName), TW_BIND(MemberRow, You),     TW_BIND(MemberRow, Version),
      TW_BIND(MemberRow, BudgetID), TW_BIND(MemberRow, FormToken),
      Bind("Options",
           [](const tallywise::http::MemberRow& row) -> const std::vector<tallywise::http::RoleOption>& {
             static const std::vector<tallywise::http::RoleOption> kNone;
             return row.Options != nullptr ? *row.Options : kNone;
           }),
      TW_BIND(MemberRow, Error),
      // The row itself, not a copy of it: no per-member copies of the row and its menu.
      Bind("Forms",
           [](const tallywise::http::MemberRow& row) {
             return std::span<const tallywise::http::MemberRow>(&row, row.MayChange ? 1 : 0);
           }),
      Bind("RemoveForm", [](const tallywise::http::MemberRow& row) {
        return std::span<const tallywise::http::MemberRow>(&row, row.MayRemove ? 1 : 0);
      })};
};
template <>
struct Binding<tallywise::http::OwnerForms> {
  static constexpr std::string_view name = "OwnerForms";
  static constexpr auto members = std::tuple{
      TW_BIND(OwnerForms, BudgetID),  TW_BIND(OwnerForms, FormToken),
      TW_BIND(OwnerForms, Version),   TW_BIND(OwnerForms, NameValue),
      TW_BIND(OwnerForms, NameError), TW_BIND(OwnerForms, ConfirmValue),
      TW_BIND(OwnerForms, ConfirmError)};
};
template <>
struct Binding<tallywise::http::InviteRow> {
  static constexpr std::string_view name = "InviteRow";
  static constexpr auto members = std::tuple{
      TW_BIND(InviteRow, ID), TW_BIND(InviteRow, RoleName), TW_BIND(InviteRow, ExpiresAt),
      TW_BIND(InviteRow, BudgetID), TW_BIND(InviteRow, FormToken)};
};
template <>
struct Binding<tallywise::http::InviteForms> {
  static constexpr std::string_view name = "InviteForms";
  static constexpr auto members = std::tuple{
      TW_BIND(InviteForms, BudgetID), TW_BIND(InviteForms, FormToken),
      TW_BIND(InviteForms, FormKey), TW_BIND(InviteForms, Open)};
};
template <>
struct Binding<tallywise::http::InviteLinkPage> {
  static constexpr std::string_view name = "InviteLinkPage";
  static constexpr auto members = std::tuple{
      TW_BIND(InviteLinkPage, Nav), TW_BIND(InviteLinkPage, Link),
      TW_BIND(InviteLinkPage, RoleName), TW_BIND(InviteLinkPage, ExpiresAt),
      TW_BIND(InviteLinkPage, BudgetID)};
};
template <>
struct Binding<tallywise::http::InvitePage> {
  static constexpr std::string_view name = "InvitePage";
  static constexpr auto members = std::tuple{
      TW_BIND(InvitePage, Nav),        TW_BIND(InvitePage, Token),
      TW_BIND(InvitePage, BudgetName), TW_BIND(InvitePage, InviterName),
      TW_BIND(InvitePage, RoleName),   TW_BIND(InvitePage, Heading),
      TW_BIND(InvitePage, FormToken),  TW_BIND(InvitePage, BudgetID),
      TW_BIND(InvitePage, Closed),     TW_BIND(InvitePage, Member),
      TW_BIND(InvitePage, Accept),     TW_BIND(InvitePage, LoggedOut),
      TW_BIND(InvitePage, Email),      TW_BIND(InvitePage, Name),
      TW_BIND(InvitePage, LoginError), TW_BIND(InvitePage, RegisterError)};
};
template <>
struct Binding<tallywise::http::LeaveForm> {
  static constexpr std::string_view name = "LeaveForm";
  static constexpr auto members = std::tuple{TW_BIND(LeaveForm, BudgetID),
                                             TW_BIND(LeaveForm, FormToken),
                                             TW_BIND(LeaveForm, Error)};
};
template <>
struct Binding<tallywise::http::BudgetPage> {
  static constexpr std::string_view name = "BudgetPage";
  static constexpr auto members = std::tuple{
      TW_BIND(BudgetPage, Nav),     TW_BIND(BudgetPage, Name),  TW_BIND(BudgetPage, MyRole),
      TW_BIND(BudgetPage, Message), TW_BIND(BudgetPage, Members), TW_BIND(BudgetPage, Owner),
      TW_BIND(BudgetPage, Invites), TW_BIND(BudgetPage, Leave)};
};
template <>
struct Binding<tallywise::http::ActivityRow> {
  static constexpr std::string_view name = "ActivityRow";
  static constexpr auto members = std::tuple{
      TW_BIND(ActivityRow, At), TW_BIND(ActivityRow, ActorName), TW_BIND(ActivityRow, What),
      TW_BIND(ActivityRow, Before), TW_BIND(ActivityRow, After)};
};
template <>
struct Binding<tallywise::http::ActivityView> {
  static constexpr std::string_view name = "ActivityView";
  static constexpr auto members = std::tuple{
      TW_BIND(ActivityView, Nav),  TW_BIND(ActivityView, BudgetID), TW_BIND(ActivityView, Rows),
      TW_BIND(ActivityView, Empty), TW_BIND(ActivityView, More),    TW_BIND(ActivityView, Next)};
};
template <>
struct Binding<tallywise::http::AccountPage> {
  static constexpr std::string_view name = "AccountPage";
  static constexpr auto members = std::tuple{
      TW_BIND(AccountPage, Nav),           TW_BIND(AccountPage, Name),
      TW_BIND(AccountPage, Email),         TW_BIND(AccountPage, FormToken),
      TW_BIND(AccountPage, NameValue),     TW_BIND(AccountPage, SoleOwned),
      TW_BIND(AccountPage, Done),          TW_BIND(AccountPage, NameError),
      TW_BIND(AccountPage, PasswordError), TW_BIND(AccountPage, DeleteError)};
};
template <>
struct Binding<tallywise::http::NotMigratedPage> {
  static constexpr std::string_view name = "NotMigratedPage";
  static constexpr auto members = std::tuple{TW_BIND(NotMigratedPage, Nav)};
};

#undef TW_BIND

}  // namespace tallywise::htmltemplate
