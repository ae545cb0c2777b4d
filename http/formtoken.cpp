/*
 * Derives two keys from the session key, one for form tokens and one for invitations, so a token
 * of one kind is not valid as the other. The const methods run HMAC-SHA256 under the matching key
 * and return hex. Matches recomputes the token through For and compares, so nothing has to be
 * stored.
 */
#include "http/formtoken.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "server/base/panic.hpp"

namespace tallywise::http {
namespace {

// The high four bits go first: byte 0x0f gives "0f", and the result has twice `size` characters.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string hmacHex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &size);
  return hex(mac.data(), size);
}

}  // namespace

// The derived key keeps the form tokens apart from every other use of the session key.
FormTokens::FormTokens(std::string_view sessionKey)
    : key_(hmacHex(sessionKey, "tallywise form token v1")),
      inviteKey_(hmacHex(sessionKey, "tallywise invitation v1")) {}

std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hex(digest.data(), size);
}

std::string FormTokens::NewFormKey() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; going on after a failure would hand out a key that is not
  // random.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    server::Panic("the random source failed");
  }
  return hex(bytes.data(), bytes.size());
}

std::string FormTokens::InviteToken(std::string_view formKey, std::string_view ownerID,
                                    std::string_view budgetID) const {
  // The newlines keep the parts apart: joined directly, "ab" with "c" and "a" with "bc" would give
  // one token.
  return hmacHex(inviteKey_, std::string(formKey) + '\n' + std::string(ownerID) + '\n' +
                                 std::string(budgetID));
}

std::string FormTokens::For(std::string_view session) const { return hmacHex(key_, session); }

bool FormTokens::Matches(std::string_view session, std::string_view posted) const {
  const std::string expected = For(session);
  // The length test comes first because CRYPTO_memcmp reads expected.size() bytes from both sides.
  return posted.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), posted.data(), expected.size()) == 0;
}

}  // namespace tallywise::http
