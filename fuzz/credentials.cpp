// Fuzz target: the two credential checks of a login, on hostile text.
//
// The first byte picks what the rest is:
//   0  a session token as a client sends it (jwt::TokenVerifier::VerifyToken)
//   1  "header\nclaims": two JSON texts, base64url-encoded and signed here with the key under
//      the algorithm of `1 + second byte % 3` (HS256/384/512), so that the claim checks past
//      the signature are reached too
//   2  a stored bcrypt text, then "\n" and a password (bcrypt::Verifier::Verify)
// A cost of 05..31 in a bcrypt text is lowered to 04 before the check: the hashing is bcrypt's
// own and dominates every other cost; the text parsing around it is what is fuzzed here.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fakes.hpp"
#include "bcrypt/verifier.hpp"
#include "jwt/encoding.hpp"
#include "jwt/login.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "fuzzing-key-of-thirty-two-bytes!";

// A fixed "now", so that a run is reproducible.
const tallywise::base::FakeClock fixedClock(1'700'000'000s);

std::string Sign(std::string_view signingInput, int which) {
  const EVP_MD* md = which == 0 ? EVP_sha256() : which == 1 ? EVP_sha384() : EVP_sha512();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
       &size);
  return tallywise::jwt::EncodeSegment(
      std::string_view(reinterpret_cast<const char*>(mac), size));
}

void VerifyToken(std::string_view token) {
  static const auto verifier = std::move(*tallywise::jwt::TokenVerifier::Make(kKey, fixedClock));
  auto result = verifier->VerifyToken(token);
  if (result) {
    // A verified token carries the three text claims.
    (void)(*result)->GetID().size();
    (void)(*result)->GetName().size();
    (void)(*result)->GetUsername().size();
  }
}

void VerifyPassword(std::string_view input) {
  const std::size_t newline = input.find('\n');
  std::string stored(input.substr(0, newline));
  const std::string_view password =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  if (stored.size() >= 6) {
    const std::size_t at = stored[2] == '$' ? 3 : 4;
    const char tens = stored[at], ones = stored[at + 1];
    if (tens >= '0' && tens <= '3' && ones >= '0' && ones <= '9') {
      const int cost = (tens - '0') * 10 + (ones - '0');
      if (cost > 4 && cost <= tallywise::bcrypt::kMaxCost) stored.replace(at, 2, "04");
    }
  }
  static const tallywise::bcrypt::Verifier verifier(4);
  (void)verifier.Verify(password, stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      VerifyToken(input);
      break;
    case 1: {
      if (input.empty()) break;
      const int which = static_cast<unsigned char>(input[0]) % 3;
      const std::string_view rest = input.substr(1);
      const std::size_t newline = rest.find('\n');
      const std::string_view header = rest.substr(0, newline);
      const std::string_view claims =
          newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      std::string token =
          tallywise::jwt::EncodeSegment(header) + "." + tallywise::jwt::EncodeSegment(claims);
      token += "." + Sign(token, which);
      VerifyToken(token);
      break;
    }
    default:
      VerifyPassword(input);
      break;
  }
  return 0;
}
