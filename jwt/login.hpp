// login.hpp: session tokens, HS256-signed JSON Web Tokens in the compact form.
//
// TokenVerifier issues the token that the login endpoint puts into the cookie "authentication"
// and checks it on every request that needs a user. Each verifier holds its own signing key,
// given when it is made: start-up makes the one verifier from TALLYWISE_TOKEN_KEY and cannot go
// on without a good key, so no request ever meets a missing key.
//
// Example:
//   auto tokens = tallywise::jwt::LoadTokenVerifier(base::SystemEnvironment());
//   if (!tokens) Panic(tokens.error().message);
//   tallywise::Result<std::string> text = tokens->CreateToken(user);
//   auto token = tokens->VerifyToken(*text);  // (*token)->GetID() == user.ID
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/environment.hpp"
#include "tallywise.hpp"

namespace tallywise::jwt {

// The name of the environment variable holding the signing key.
inline constexpr std::string_view kKeyVariable = "TALLYWISE_TOKEN_KEY";

// The shortest signing key accepted: as long as the SHA-256 output (RFC 7518, 3.2).
inline constexpr std::size_t kMinKeyBytes = 32;

// Token holds the verified contents of one session token. Immutable.
class Token final : public tallywise::Token {
 public:
  Token(std::string username, std::string name, double expiry, std::string id);

  [[nodiscard]] double GetExpiry() const override { return expiry; }
  [[nodiscard]] const std::string& GetID() const override { return id; }
  [[nodiscard]] const std::string& GetName() const override { return name; }
  [[nodiscard]] const std::string& GetUsername() const override { return username; }

 private:
  std::string username;  // claim "usr"
  std::string name;      // claim "name"
  double expiry;         // claim "exp", as the JSON number was read
  std::string id;        // claim "id"
};

class KeyState;

// TokenVerifier implements tallywise::TokenVerifier with the key it was made with. Immutable;
// all calls are thread-safe.
class TokenVerifier final : public tallywise::TokenVerifier {
 public:
  // Make returns a verifier signing with `key` and reading "now" from `clock`, which must
  // outlive it. Fails with "jwt: the signing key is <n> bytes long; HS256 needs a key of at
  // least 32 bytes" when `key` is shorter than kMinKeyBytes, and with OpenSSL's error when the
  // HMAC cannot be set up. The verifier keeps no copy of `key` besides OpenSSL's keyed state.
  [[nodiscard]] static Result<std::unique_ptr<TokenVerifier>> Make(
      std::string_view key, const base::Clock& clock = base::SystemClock());

  ~TokenVerifier() override;

  // CreateToken returns header.claims.signature: the fixed HS256 header, the claims
  // {"exp":now+72h in whole seconds,"id":ID,"name":Name,"usr":Email} (no blanks, HTML-safe
  // string escapes), each unpadded base64url, and the base64url HMAC-SHA256 of the first two
  // segments under the key. Fails only when OpenSSL cannot compute the HMAC.
  [[nodiscard]] Result<std::string> CreateToken(const tallywise::User& user) const override;

  // VerifyToken checks `tokenString` and returns its contents. Fails (texts prefixed "jwt: ")
  // when it is not three base64url segments of JSON objects, when "alg" is missing, unknown or
  // not HS256/HS384/HS512 ("Unexpected signing method: <alg>"), when the signature under the key
  // does not match ("signature is invalid"; reported in preference to the time checks), when
  // "exp" lies in the past or "iat"/"nbf" in the future, when "exp" is missing or zero ("Claims
  // have expired"), and when "usr", "name" or "id" is not a string. The signature comparison
  // takes time independent of where the bytes differ.
  [[nodiscard]] Result<std::unique_ptr<tallywise::Token>> VerifyToken(
      std::string_view tokenString) const override;

 private:
  TokenVerifier(std::unique_ptr<const KeyState> key, const base::Clock& clock);

  std::unique_ptr<const KeyState> key;
  const base::Clock& clock;
};

// LoadTokenVerifier makes the verifier from the key in `environment`'s TALLYWISE_TOKEN_KEY, on
// `clock`. Fails, naming the variable, when it is unset or empty ("jwt: TALLYWISE_TOKEN_KEY is
// not set or empty; tokens cannot be signed without a key"), and naming the variable and
// kMinKeyBytes when it is shorter than that ("jwt: TALLYWISE_TOKEN_KEY is <n> bytes long; HS256
// needs a key of at least 32 bytes"); the key is never part of an error text.
[[nodiscard]] Result<std::unique_ptr<TokenVerifier>> LoadTokenVerifier(
    const base::Environment& environment, const base::Clock& clock = base::SystemClock());

// LoadTokenVerifier with the key already read (nullopt: not set), failing as above; start-up
// uses it for a key that may come from a credential file. Clears `key` in either case.
[[nodiscard]] Result<std::unique_ptr<TokenVerifier>> LoadTokenVerifier(
    std::optional<std::string> key, const base::Clock& clock = base::SystemClock());

}  // namespace tallywise::jwt
