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

// Sha256Hex is the SHA-256 digest of `text` in hex: what storage keeps of an invitation token.
[[nodiscard]] std::string Sha256Hex(std::string_view text);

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

  // NewFormKey returns a fresh one-time key for a creating form (32 hex digits from the
  // system's random source).
  [[nodiscard]] static std::string NewFormKey();

  // InviteToken is the token of the invitation link that the form with one-time key `formKey`
  // makes for `budgetID` when `ownerID` sends it: the same post sent again makes the same
  // token, so it finds the invitation the first one stored. 64 hex digits that nobody can
  // compute without the session key.
  [[nodiscard]] std::string InviteToken(std::string_view formKey, std::string_view ownerID,
                                        std::string_view budgetID) const;

 private:
  std::string key_;
  std::string inviteKey_;
};

}  // namespace tallywise::http
