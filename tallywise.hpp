// tallywise.hpp: the vocabulary every part of Tallywise shares.
//
// Three plain records (User, Budget, UserBudget) and the abstract services
// through which the web layer reaches storage, identifiers, passwords and session tokens. The
// concrete classes live in their own directories and are wired together once at start-up
// (cmd/tallywise/main.cpp). Nothing here does work of its own.
//
// Example:
//   tallywise::Result<tallywise::User> user = service.UserByUsername("ada@example.org");
//   if (!user) return Fail(user.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tallywise {

// A point in time with the UTC offset it was read with. `seconds` and `nanos` give the instant
// (UTC seconds since the Unix epoch); `offsetSeconds` only says how it was written. The default
// value is the zero instant, 0001-01-01 00:00:00 UTC, which counts as empty.
struct Time {
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t seconds = kZeroSeconds;
  std::int32_t nanos = 0;          // 0 .. 999'999'999
  std::int32_t offsetSeconds = 0;  // east of UTC

  [[nodiscard]] bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// A budget. `LastModification` is never set by this program; storage's value is read back.
struct Budget {
  std::string ID;
  std::string Name;
  Time LastModification;
};

// A registered person. `Email` is the login name; `Password` is the stored bcrypt text, never
// the password itself. `Budgets` is filled only by ModelService::BudgetsForUser.
struct User {
  std::string ID;
  std::string Email;
  std::string Password;
  std::string Name;
  std::vector<tallywise::Budget> Budgets;
};

// One membership of a user in a budget; both fields together are the primary key.
struct UserBudget {
  std::string UserID;
  std::string BudgetID;
};

// kMaxBudgetsPerUser is how many budgets one user can be linked to. Real users keep a handful;
// a thousand tiles with names of the longest length still make a dashboard listing far below
// the database client's reply bound, so every user's dashboard lists all their budgets.
inline constexpr std::size_t kMaxBudgetsPerUser = 1000;

// Base of the service interfaces: one implementation each, made once, shared by all threads.
class Interface {
 public:
  Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;
  virtual ~Interface() = default;
};

// The storage operations of the web layer. Implemented by storage::Repository.
// Every operation is safe to call from several threads at once.
class ModelService : public Interface {
 public:
  // The budget whose ID equals `id`; an error when there is none or storage fails.
  [[nodiscard]] virtual Result<tallywise::Budget> Budget(std::string_view id) = 0;
  // The budget whose ID equals `id` if user `userID` is linked to it; otherwise the same error
  // as for an unknown budget, so that another user's identifiers cannot be probed.
  [[nodiscard]] virtual Result<tallywise::Budget> BudgetOfUser(std::string_view id,
                                                               std::string_view userID) = 0;
  // The budgets linked to user `id` (possibly none); an error when there is no such user or
  // storage fails.
  [[nodiscard]] virtual Result<std::vector<tallywise::Budget>> BudgetsForUser(
      std::string_view id) = 0;
  // Gives `user` a fresh ID (replacing what it held) and stores it. Empty fields are stored as
  // the column default and read back into `user`.
  [[nodiscard]] virtual Status CreateUser(tallywise::User& user) = 0;
  // Stores a new budget called `name` and links user `userID` to it. Refuses, with an error of
  // kind ErrorKind::kLimit and nothing stored, when the user is linked to kMaxBudgetsPerUser
  // budgets already.
  [[nodiscard]] virtual Result<tallywise::Budget> NewBudget(std::string_view name,
                                                            std::string_view userID) = 0;
  // The user whose ID equals `id`, with an empty Budgets list.
  [[nodiscard]] virtual Result<tallywise::User> User(std::string_view id) = 0;
  // The user whose Email equals `username` exactly, with an empty Budgets list.
  [[nodiscard]] virtual Result<tallywise::User> UserByUsername(std::string_view username) = 0;
  // Success when a trivial statement reached storage and was answered; storage's error
  // otherwise. Reads and changes nothing; for the health check.
  [[nodiscard]] virtual Status Ping() = 0;
};

// The source of record identifiers. Implemented by ulid::UlidGenerator.
class IDGenerator : public Interface {
 public:
  // A fresh 26-character ULID text. Throws ulid::TimeTooBig when the clock is out of range.
  [[nodiscard]] virtual std::string New() = 0;
};

// Hashing and checking of passwords. Implemented by bcrypt::Verifier. Thread-safe.
class CredentialVerifier : public Interface {
 public:
  // The stored form of `password` (a 60-character bcrypt text).
  [[nodiscard]] virtual Result<std::string> Hash(std::string_view password) const = 0;
  // Success when `password` matches the stored form `hashOnDb`; an error when it does not or
  // when `hashOnDb` is malformed. The password comes first, the stored form second.
  [[nodiscard]] virtual Status Verify(std::string_view password,
                                      std::string_view hashOnDb) const = 0;
};

// The verified contents of one session token. Implemented by jwt::Token.
class Token {
 public:
  virtual ~Token() = default;
  [[nodiscard]] virtual double GetExpiry() const = 0;                // seconds since the epoch
  [[nodiscard]] virtual const std::string& GetID() const = 0;        // the user's ID
  [[nodiscard]] virtual const std::string& GetName() const = 0;      // the user's Name
  [[nodiscard]] virtual const std::string& GetUsername() const = 0;  // the user's Email
};

// The lifetime of a login in hours: a session token expires this long after it is made, and the
// session cookie's Max-Age is as long (times 3600).
inline constexpr int expiration = 72;

// Making and checking of session tokens. Implemented by jwt::TokenVerifier. Thread-safe.
class TokenVerifier : public Interface {
 public:
  // A signed session token carrying the user's Email, Name and ID and an expiry.
  [[nodiscard]] virtual Result<std::string> CreateToken(const tallywise::User& user) const = 0;
  // The token's contents; an error when it is malformed, wrongly signed or expired.
  [[nodiscard]] virtual Result<std::unique_ptr<tallywise::Token>> VerifyToken(
      std::string_view tokenString) const = 0;
};

}  // namespace tallywise
