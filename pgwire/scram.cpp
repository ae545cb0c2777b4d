// scram.cpp: SCRAM-SHA-256 proofs with OpenSSL's PBKDF2, HMAC and SHA-256.
#include "pgwire/scram.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace tallywise::pgwire {

namespace {

constexpr std::size_t kKeySize = SHA256_DIGEST_LENGTH;

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Unbase64 decodes strict base64 (length a multiple of 4, padding only at the end).
Result<std::string> Unbase64(std::string_view text, std::string_view what) {
  auto bad = [&] { return Fail(fmt::format("pg: SCRAM: the {} is not valid base64", what)); };
  if (text.empty() || text.size() % 4 != 0) return bad();
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return bad();
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return bad();
  out.resize(static_cast<std::size_t>(n) - padding);  // EVP_DecodeBlock counts padding as zeros
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string Sha256(std::string_view data) {
  unsigned char out[kKeySize];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), kKeySize);
}

// Attributes splits "a=1,b=2" into its attributes, each a letter, '=' and a value.
Result<std::vector<std::pair<char, std::string_view>>> Attributes(std::string_view message,
                                                                   std::string_view what) {
  std::vector<std::pair<char, std::string_view>> out;
  while (true) {
    auto comma = message.find(',');
    std::string_view item = message.substr(0, comma);
    if (item.size() < 2 || item[1] != '=') {
      return Fail(fmt::format("pg: SCRAM: malformed {} message", what));
    }
    out.emplace_back(item[0], item.substr(2));
    if (comma == std::string_view::npos) break;
    message.remove_prefix(comma + 1);
  }
  return out;
}

std::string EscapeName(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == '=') out += "=3D";
    else if (c == ',') out += "=2C";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string NewScramNonce() {
  unsigned char raw[18];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: nothing safe to do
  return Base64(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

// The password is used as the bytes given. SASLprep (RFC 4013) leaves printable ASCII as it is,
// so for an ASCII password this is exact. A password with other characters is not normalised
// either: PostgreSQL stores the verifier of the SASLprep form, which is the same bytes for
// most passwords already in NFKC form; where it differs (or the server could not prepare the
// password and kept its raw bytes, as it does for invalid UTF-8), login fails with the server's
// password error rather than with a wrong guess at the normalisation.
ScramClient::ScramClient(std::string password, std::string nonce, std::string user)
    : password_(std::move(password)), nonce_(std::move(nonce)), user_(std::move(user)) {}

std::string ScramClient::ClientFirst() const {
  return fmt::format("n,,n={},r={}", EscapeName(user_), nonce_);
}

Result<std::string> ScramClient::ClientFinal(std::string_view serverFirst) {
  auto attrs = Attributes(serverFirst, "server-first");
  if (!attrs) return Fail(attrs.error());
  if ((*attrs)[0].first == 'm') return Fail("pg: SCRAM: the server asks for an extension this client does not know");
  if (attrs->size() < 3 || (*attrs)[0].first != 'r' || (*attrs)[1].first != 's' ||
      (*attrs)[2].first != 'i') {
    return Fail("pg: SCRAM: malformed server-first message");
  }
  std::string_view nonce = (*attrs)[0].second;
  if (nonce.size() <= nonce_.size() || nonce.substr(0, nonce_.size()) != nonce_) {
    return Fail("pg: SCRAM: the server's nonce does not extend the client's");
  }
  for (char c : nonce) {
    if (c < 0x21 || c > 0x7e) return Fail("pg: SCRAM: the server's nonce is not printable");
  }
  auto salt = Unbase64((*attrs)[1].second, "salt");
  if (!salt) return Fail(salt.error());
  std::string_view count = (*attrs)[2].second;
  long iterations = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (ec != std::errc() || end != count.data() + count.size()) {
    return Fail("pg: SCRAM: the iteration count is not a number");
  }
  if (iterations < kScramMinIterations || iterations > kScramMaxIterations) {
    return Fail(fmt::format("pg: SCRAM: the server asks for {} iterations, outside {}..{}",
                            iterations, kScramMinIterations, kScramMaxIterations));
  }

  unsigned char salted[kKeySize];
  if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()),
                        static_cast<int>(salt->size()), static_cast<int>(iterations),
                        EVP_sha256(), kKeySize, salted) != 1) {
    return Fail("pg: SCRAM: PBKDF2 failed");
  }
  const std::string_view saltedKey(reinterpret_cast<char*>(salted), kKeySize);
  const std::string clientKey = Hmac(saltedKey, "Client Key");
  const std::string storedKey = Sha256(clientKey);
  const std::string serverKey = Hmac(saltedKey, "Server Key");
  OPENSSL_cleanse(salted, sizeof salted);

  // "biws" is base64 of the gs2 header "n,,".
  const std::string withoutProof = fmt::format("c=biws,r={}", nonce);
  const std::string clientFirstBare = ClientFirst().substr(3);
  const std::string authMessage =
      fmt::format("{},{},{}", clientFirstBare, serverFirst, withoutProof);
  const std::string clientSignature = Hmac(storedKey, authMessage);
  std::string proof = clientKey;
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= clientSignature[i];
  expectedServerSignature_ = Hmac(serverKey, authMessage);
  return fmt::format("{},p={}", withoutProof, Base64(proof));
}

Status ScramClient::VerifyServerFinal(std::string_view serverFinal) const {
  if (expectedServerSignature_.empty()) return Fail("pg: SCRAM: server-final before client-final");
  auto attrs = Attributes(serverFinal, "server-final");
  if (!attrs) return Fail(attrs.error());
  if ((*attrs)[0].first == 'e') {
    return Fail(fmt::format("pg: SCRAM: the server reports an error: {}", (*attrs)[0].second));
  }
  if ((*attrs)[0].first != 'v') return Fail("pg: SCRAM: malformed server-final message");
  auto signature = Unbase64((*attrs)[0].second, "server signature");
  if (!signature) return Fail(signature.error());
  if (signature->size() != expectedServerSignature_.size() ||
      CRYPTO_memcmp(signature->data(), expectedServerSignature_.data(), signature->size()) != 0) {
    return Fail("pg: SCRAM: the server's signature is wrong: it does not know the password");
  }
  return {};
}

}  // namespace tallywise::pgwire
