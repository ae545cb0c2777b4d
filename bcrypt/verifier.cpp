// verifier.cpp: the stored-text format, salt and cost rules around libxcrypt's bcrypt.
//
// libxcrypt computes the Blowfish key setup and encryption; everything that reaches the stored
// text or the caller (parsing, composing, bcrypt's base64, the salt, the comparison) is here.
#include "bcrypt/verifier.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>

namespace tallywise::bcrypt {
namespace {

constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kSaltChars = 22;  // 16 bytes in bcrypt's base64
constexpr std::size_t kHashChars = 31;  // the first 23 of bcrypt's 24 result bytes
constexpr std::size_t kMinStoredBytes = 59;

// The digit value of each byte in bcrypt's base64, or -1.
constexpr std::array<signed char, 256> kDigitValue = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return table;
}();

// Encodes bytes in bcrypt's base64: big-endian 6-bit digits, no padding.
std::string EncodeBase64(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 5) / 6);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Checks that the salt text decodes in bcrypt's base64. Bits of the last digit beyond the 16th
// byte are ignored, as every bcrypt implementation does.
Status CheckSalt(std::string_view salt) {
  for (std::size_t i = 0; i < salt.size(); ++i) {
    if (kDigitValue[static_cast<unsigned char>(salt[i])] < 0) {
      return Fail(fmt::format("bcrypt: illegal base64 data at input byte {}", i));
    }
  }
  return {};
}

// The parts of a stored text. `minor` is 0 when the text has no minor version letter.
struct Parsed {
  char major = 0;
  char minor = 0;
  int cost = 0;
  std::string_view salt;
  std::string_view hash;
};

std::string CostError(int cost) {
  return fmt::format("bcrypt: cost {} is outside allowed range ({},{})", cost, kMinCost, kMaxCost);
}

Result<Parsed> Parse(std::string_view stored) {
  if (stored.size() < kMinStoredBytes) {
    return Fail("bcrypt: hashedSecret too short to be a bcrypted password");
  }
  if (stored[0] != '$') {
    return Fail(fmt::format(
        "bcrypt: bcrypt hashes must start with '$', but hashedSecret started with '{}'",
        stored[0]));
  }
  Parsed p;
  if (static_cast<unsigned char>(stored[1]) > static_cast<unsigned char>('2')) {
    return Fail(fmt::format(
        "bcrypt: bcrypt algorithm version '{}' requested is newer than current version '2'",
        stored[1]));
  }
  p.major = stored[1];
  std::size_t at = 3;  // just past the separator after the version
  if (stored[2] != '$') {
    p.minor = stored[2];
    at = 4;
  }
  const std::string_view digits = stored.substr(at, 2);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!isDigit(digits[0]) || !isDigit(digits[1])) {
    return Fail(fmt::format("bcrypt: parsing cost \"{}\": invalid syntax", digits));
  }
  p.cost = (digits[0] - '0') * 10 + (digits[1] - '0');
  if (p.cost < kMinCost || p.cost > kMaxCost) return Fail(CostError(p.cost));
  at += 3;  // two digits and the separator
  p.salt = stored.substr(at, kSaltChars);
  p.hash = stored.substr(at + kSaltChars);
  if (auto ok = CheckSalt(p.salt); !ok) return Fail(ok.error());
  return p;
}

// The stored text for the given parts.
std::string Compose(char major, char minor, int cost, std::string_view salt,
                    std::string_view hash) {
  std::string out;
  out.reserve(7 + salt.size() + hash.size());
  out.push_back('$');
  out.push_back(major);
  if (minor != 0) out.push_back(minor);
  out.push_back('$');
  out.push_back(static_cast<char>('0' + cost / 10));
  out.push_back(static_cast<char>('0' + cost % 10));
  out.push_back('$');
  out.append(salt);
  out.append(hash);
  return out;
}

// The bytes of `password` that can reach bcrypt's key.
std::string_view KeyBytes(std::string_view password) { return password.substr(0, kMaxKeyBytes); }

// libxcrypt takes the key as a C string: a zero byte inside it would silently end the password
// early, so such a password is refused rather than hashed as a shorter one.
Status CheckKey(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) {
    return Fail(
        "bcrypt: password contains a zero byte within its first 72 bytes, which bcrypt cannot "
        "take as part of its key");
  }
  return {};
}

// Wipes and frees libxcrypt's work area, which holds the key and the setting.
struct CryptDataDeleter {
  void operator()(crypt_data* data) const {
    OPENSSL_cleanse(data, sizeof(crypt_data));
    delete data;
  }
};

// Computes bcrypt over the key `password` + zero byte with the given cost and salt text (22
// characters of bcrypt's base64) and returns the 31 hash characters.
//
// The computation runs under libxcrypt's "$2b$" prefix: it is the one that treats bytes with the
// eighth bit set as every standard bcrypt does ("$2a$" there adds a countermeasure of
// crypt_blowfish that changes the result for some such passwords, and "$2x$" reproduces an old
// sign-extension fault). The version written into stored texts is separate from this choice.
Result<std::string> Compute(std::string_view password, int cost, std::string_view salt) {
  // bcrypt uses the first 72 bytes of password + zero byte, so a longer password is cut here:
  // libxcrypt refuses passphrases of 512 bytes or more, and the cut gives the same key.
  const std::string_view key = KeyBytes(password);
  if (auto ok = CheckKey(key); !ok) return Fail(ok.error());
  // About 32 KiB: too big for the small stacks of connection threads.
  std::unique_ptr<crypt_data, CryptDataDeleter> data(new crypt_data{});
  // copy_n, not memcpy: an empty password may be a view without storage (a null pointer).
  std::copy_n(key.data(), key.size(), data->input);
  data->input[key.size()] = '\0';
  const std::string setting = Compose('2', 'b', cost, salt, {});
  std::memcpy(data->setting, setting.data(), setting.size());
  data->setting[setting.size()] = '\0';

  errno = 0;
  const char* out = crypt_rn(data->input, data->setting, data.get(), sizeof(crypt_data));
  if (out == nullptr) {
    return Fail(fmt::format("bcrypt: computing the hash failed: {}", std::strerror(errno)));
  }
  const std::string_view result(out);
  if (result.size() != setting.size() + kHashChars || !result.starts_with("$2b$")) {
    return Fail("bcrypt: computing the hash failed: unexpected result");
  }
  return std::string(result.substr(result.size() - kHashChars));
}

Result<std::string> RandomSalt(base::RandomSource& random) {
  std::array<unsigned char, kSaltBytes> bytes{};
  if (auto ok = random.Fill(bytes); !ok) return Fail("bcrypt: " + ok.error().message);
  std::string salt = EncodeBase64(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return salt;
}

}  // namespace

Verifier::Verifier(int cost, base::RandomSource& random)
    : cost(cost < kMinCost ? kDefaultCost : cost), random(&random) {}

Result<std::string> Verifier::Hash(std::string_view password) const {
  if (cost > kMaxCost) return Fail(CostError(cost));
  if (auto ok = CheckKey(KeyBytes(password)); !ok) return Fail(ok.error());
  auto salt = RandomSalt(*random);
  if (!salt) return Fail(salt.error());
  auto hash = Compute(password, cost, *salt);
  if (!hash) return Fail(hash.error());
  return Compose('2', 'a', cost, *salt, *hash);
}

Status Verifier::Verify(std::string_view password, std::string_view hashOnDb) const {
  auto parsed = Parse(hashOnDb);
  if (!parsed) return Fail(parsed.error());
  const Parsed& p = *parsed;
  auto hash = Compute(password, p.cost, p.salt);
  if (!hash) return Fail(hash.error());

  const std::string expected = Compose(p.major, p.minor, p.cost, p.salt, *hash);
  const std::string given = Compose(p.major, p.minor, p.cost, p.salt, p.hash);
  if (expected.size() != given.size() ||
      CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0) {
    return Fail("bcrypt: hashedPassword is not the hash of the given password");
  }
  return {};
}

}  // namespace tallywise::bcrypt
