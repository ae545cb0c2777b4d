#include "http/formtoken.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tallywise::http {
namespace {

std::string hmacHex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

}  // namespace

// The derived key keeps the form tokens apart from every other use of the session key.
FormTokens::FormTokens(std::string_view sessionKey)
    : key_(hmacHex(sessionKey, "tallywise form token v1")) {}

std::string FormTokens::For(std::string_view session) const { return hmacHex(key_, session); }

bool FormTokens::Matches(std::string_view session, std::string_view posted) const {
  const std::string expected = For(session);
  return posted.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), posted.data(), expected.size()) == 0;
}

}  // namespace tallywise::http
