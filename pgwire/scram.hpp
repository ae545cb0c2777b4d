// scram.hpp: the client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) as pure steps over the
// messages' texts. Nothing here touches a socket.
//
// The client does not offer channel binding (gs2 header "n,,"), and sends an empty user name:
// the server takes the user from the startup message.
//
// Example:
//   ScramClient scram(password, NewScramNonce());
//   send(scram.ClientFirst());                       // "n,,n=,r=NONCE"
//   auto final = scram.ClientFinal(serverFirst);     // "c=biws,r=...,p=PROOF"
//   auto ok = scram.VerifyServerFinal(serverFinal);  // the server knows the password too
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tallywise::pgwire {

inline constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";

// The fewest and most PBKDF2 iterations accepted from a server. Fewer than RFC 7677's 4096
// would let a server posing as the real one test password guesses cheaply against the proof;
// very many would let it hold the client's processor for as long as it likes.
inline constexpr long kScramMinIterations = 4096;
inline constexpr long kScramMaxIterations = 1'000'000;

// NewScramNonce returns 24 printable characters (base64 of 18 random bytes from the system's
// generator).
[[nodiscard]] std::string NewScramNonce();

class ScramClient {
 public:
  // `nonce` must be printable ASCII without a comma. `user` is sent as the n= attribute
  // (PostgreSQL ignores it; "=" and "," are escaped as the RFC says).
  ScramClient(std::string password, std::string nonce, std::string user = "");

  // ClientFirst is the client-first-message.
  [[nodiscard]] std::string ClientFirst() const;

  // ClientFinal checks the server-first-message (the nonce must extend ours, the salt must be
  // base64, the iteration count within the bounds above, no mandatory extension) and returns
  // the client-final-message with the proof. Fails with "pg: SCRAM: ..." otherwise.
  [[nodiscard]] Result<std::string> ClientFinal(std::string_view serverFirst);

  // VerifyServerFinal checks the server's signature in the server-final-message (after a
  // successful ClientFinal). A wrong signature, an "e=" error or a malformed message fails:
  // the server does not know the password, so it is not the server it claims to be.
  [[nodiscard]] Status VerifyServerFinal(std::string_view serverFinal) const;

 private:
  std::string password_;
  std::string nonce_;
  std::string user_;
  std::string expectedServerSignature_;  // raw bytes; empty until ClientFinal succeeded
};

}  // namespace tallywise::pgwire
