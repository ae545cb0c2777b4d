// verifier.hpp: bcrypt password hashing and checking.
//
// Verifier turns a password into the 60-character modular-crypt text that is stored with the
// user ("$2a$10$" + 22 salt characters + 31 hash characters) and checks a submitted password
// against such a text. Texts made by other bcrypt implementations ($2$, $2a$, $2b$, $2x$, $2y$)
// verify here, and the texts made here verify elsewhere.
//
// Example:
//   tallywise::bcrypt::Verifier passwords;  // cost 0: the default cost 10
//   tallywise::Result<std::string> stored = passwords.Hash("correct horse");
//   if (!stored) return Fail(stored.error());
//   tallywise::Status ok = passwords.Verify("correct horse", *stored);  // success
#pragma once

#include <string>
#include <string_view>

#include "base/random.hpp"
#include "tallywise.hpp"

namespace tallywise::bcrypt {

inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;
inline constexpr int kDefaultCost = 10;

// bcrypt reads at most this many bytes of the key (the password followed by one zero byte).
inline constexpr std::size_t kMaxKeyBytes = 72;

// Verifier implements CredentialVerifier with bcrypt. Immutable after construction; Hash and
// Verify may run on any number of threads at once and lock nothing (beyond what the random
// source does).
class Verifier final : public CredentialVerifier {
 public:
  // A cost below kMinCost selects kDefaultCost; a cost above kMaxCost makes every Hash fail.
  // Salts are drawn from `random`, which must outlive the verifier and be thread-safe when the
  // verifier is used by several threads.
  explicit Verifier(int cost = 0, base::RandomSource& random = base::SystemRandom());

  // Hash returns "$2a$" + the two-digit cost + "$" + a fresh 16-byte salt + the hash, 60 ASCII
  // characters. Fails with "bcrypt: cost %d is outside allowed range (4,31)" for a cost above
  // 31, with "bcrypt: " + the random source's error when no salt can be read, and when the password holds a
  // zero byte among its first 72 bytes (bcrypt's key is a C string, so such a password cannot be
  // hashed as its bytes; zero bytes further on have no effect and are accepted). Bytes beyond
  // the 72nd have no effect; there is no other limit on the length.
  [[nodiscard]] Result<std::string> Hash(std::string_view password) const override;

  // Verify succeeds when `password` hashes to `hashOnDb` under the version, cost and salt that
  // `hashOnDb` carries. Fails with "bcrypt: hashedPassword is not the hash of the given
  // password" on a mismatch, with a parse error when `hashOnDb` is malformed (checked before any
  // hashing, in this order: too short, prefix, version, cost digits, cost range, salt), and with
  // the zero-byte refusal described at Hash. The final comparison takes time independent of
  // where the texts differ.
  [[nodiscard]] Status Verify(std::string_view password,
                              std::string_view hashOnDb) const override;

 private:
  int cost;
  base::RandomSource* random;
};

}  // namespace tallywise::bcrypt
