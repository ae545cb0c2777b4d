// login.hpp: session tokens, HS256-signed JSON Web Tokens in the compact form.
//
// TokenVerifier issues the token that the login endpoint puts into the cookie "authentication"
// and checks it on every request that needs a user. The signing key is the process-wide value of
// TALLYWISE_TOKEN_KEY, loaded once by LoadKey at start-up.
//
// Example:
//   if (auto key = tallywise::jwt::LoadKey(); !key) Panic(key.error().message);
//   tallywise::jwt::TokenVerifier tokens;
//   tallywise::Result<std::string> text = tokens.CreateToken(user);
//   auto token = tokens.VerifyToken(*text);  // (*token)->GetID() == user.ID
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tallywise.hpp"

namespace tallywise::jwt {

// The lifetime of a token, in hours.
inline constexpr int expiration = 72;

// The name of the environment variable holding the signing key.
inline constexpr std::string_view kKeyVariable = "TALLYWISE_TOKEN_KEY";

// The shortest signing key accepted: as long as the SHA-256 output (RFC 7518, 3.2).
inline constexpr std::size_t kMinKeyBytes = 32;

// LoadKey reads TALLYWISE_TOKEN_KEY once, on its first call, and makes its bytes the signing key
// for the rest of the process; later calls return the first call's result. Fails, naming the
// variable, when it is unset or empty, and naming the variable and kMinKeyBytes when it is
// shorter than that; the key is never part of an error text. Thread-safe.
[[nodiscard]] Status LoadKey();

// SetKeyForTesting replaces the signing key, whether or not LoadKey ran. For tests only: call it
// while no token is being made or checked.
void SetKeyForTesting(std::string key);

// Clock is where a TokenVerifier reads "now". Implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point Now() const = 0;
};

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

// TokenVerifier implements tallywise::TokenVerifier. It holds no state of its own besides the
// clock; all calls are thread-safe.
class TokenVerifier final : public tallywise::TokenVerifier {
 public:
  // `clock` is borrowed and must outlive the verifier; nullptr selects the system clock.
  explicit TokenVerifier(const Clock* clock = nullptr);

  // CreateToken returns header.claims.signature: the fixed HS256 header, the claims
  // {"exp":now+72h in whole seconds,"id":ID,"name":Name,"usr":Email} (no blanks, HTML-safe
  // string escapes), each unpadded base64url, and the base64url HMAC-SHA256 of the first two
  // segments under the key. Fails when no key is loaded.
  [[nodiscard]] Result<std::string> CreateToken(const tallywise::User& user) const override;

  // VerifyToken checks `tokenString` and returns its contents. Fails (texts prefixed "jwt: ")
  // when it is not three base64url segments of JSON objects, when "alg" is missing, unknown or
  // not HS256/HS384/HS512 ("Unexpected signing method: <alg>"), when the signature under the key
  // does not match ("signature is invalid"; reported in preference to the time checks), when
  // "exp" lies in the past or "iat"/"nbf" in the future, when "exp" is missing or zero ("Claims
  // have expired"), when "usr", "name" or "id" is not a string, and when no key is loaded. The
  // signature comparison takes time independent of where the bytes differ.
  [[nodiscard]] Result<std::unique_ptr<tallywise::Token>> VerifyToken(
      std::string_view tokenString) const override;

 private:
  const Clock* clock;
};

}  // namespace tallywise::jwt
