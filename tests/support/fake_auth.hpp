// fake_auth.hpp: session tokens and password hashes made in memory, for tests, benchmarks and
// fuzz targets that need a Token, a TokenVerifier or a CredentialVerifier without keys or
// bcrypt's cost.
//
// FakeTokens issues the token text "token-for-" + the user's ID and accepts exactly the texts it
// issued; FakePasswords stores "hashed:" + the password. Either can be made to fail. Not
// thread-safe: for code that calls them from one thread (the engine serving in memory does).
//
// Example:
//   FakeTokens tokens;
//   const std::string session = *tokens.CreateToken(user);   // "token-for-user-1"
//   FakePasswords passwords;
//   passwords.hashFailure = "bcrypt: password contains a NUL byte";
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tallywise.hpp"

namespace tallywise::testing {

// A Token with fixed contents.
class FakeToken final : public Token {
 public:
  FakeToken(std::string id, std::string name, std::string username, double expiry)
      : id_(std::move(id)), name_(std::move(name)), username_(std::move(username)),
        expiry_(expiry) {}

  double GetExpiry() const override { return expiry_; }
  const std::string& GetID() const override { return id_; }
  const std::string& GetName() const override { return name_; }
  const std::string& GetUsername() const override { return username_; }

 private:
  std::string id_;
  std::string name_;
  std::string username_;
  double expiry_;
};

class FakeTokens final : public TokenVerifier {
 public:
  // The expiry every issued token carries (seconds since the epoch).
  static constexpr double kExpiry = 1.7e9;

  // When set, CreateToken fails with this message and issues nothing.
  std::optional<std::string> createFailure;

  Result<std::string> CreateToken(const User& user) const override {
    if (createFailure) return Fail(*createFailure);
    std::string text = "token-for-" + user.ID;
    issued_.insert_or_assign(text, user);
    return text;
  }

  // Forget makes every token issued so far fail verification, as if never issued.
  void Forget() { issued_.clear(); }

  // Fails like a wrongly signed token for any text that CreateToken did not return.
  Result<std::unique_ptr<Token>> VerifyToken(std::string_view tokenString) const override {
    const auto found = issued_.find(tokenString);
    if (found == issued_.end()) return Fail("jwt: signature is invalid");
    const User& user = found->second;
    return std::make_unique<FakeToken>(user.ID, user.Name, user.Email, kExpiry);
  }

 private:
  mutable std::map<std::string, User, std::less<>> issued_;
};

class FakePasswords final : public CredentialVerifier {
 public:
  // When set, Hash fails with this message.
  std::optional<std::string> hashFailure;

  Result<std::string> Hash(std::string_view password) const override {
    if (hashFailure) return Fail(*hashFailure);
    return "hashed:" + std::string(password);
  }

  Status Verify(std::string_view password, std::string_view hashOnDb) const override {
    if (hashOnDb.starts_with("hashed:") && hashOnDb.substr(7) == password) return {};
    return Fail("bcrypt: hashedPassword is not the hash of the given password");
  }
};

}  // namespace tallywise::testing
