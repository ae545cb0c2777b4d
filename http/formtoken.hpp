// formtoken.hpp: the per-session form token that every state-changing form of the sharing
// pages carries.
//
// The token is an HMAC-SHA256 of the session cookie's text under a key derived from the
// session key, written in hex: it changes with every session, needs no server state, and a
// page of another site cannot know it. Checked in constant time.
//
// Example:
//   const FormTokens forms(sessionKey);
//   std::string token = forms.For(cookie);      // put into <input name="form_token">
//   if (!forms.Matches(cookie, posted)) ...     // refuse with 403
#pragma once

#include <string>
#include <string_view>

namespace tallywise::http {

// The form field that carries the token.
inline constexpr std::string_view kFormTokenField = "form_token";

class FormTokens {
 public:
  // `sessionKey` is the key that signs session tokens; it is not kept, only a key derived
  // from it for this one use.
  explicit FormTokens(std::string_view sessionKey);

  // For returns the token of the session whose cookie text is `session` (64 hex digits).
  [[nodiscard]] std::string For(std::string_view session) const;
  // Matches is true when `posted` is the token of `session`.
  [[nodiscard]] bool Matches(std::string_view session, std::string_view posted) const;

 private:
  std::string key_;
};

}  // namespace tallywise::http
