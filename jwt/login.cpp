// login.cpp: issuing and checking session tokens, and loading the signing key.
#include "jwt/login.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "jwt/encoding.hpp"

namespace tallywise::jwt {

namespace {

namespace json = boost::json;

// ---- The key ---------------------------------------------------------------------------------

enum class Hmac { kSha256, kSha384, kSha512 };
constexpr std::array<const char*, 3> kDigestNames = {"SHA256", "SHA384", "SHA512"};
constexpr std::size_t kMaxDigestBytes = 64;

std::string OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return fmt::format("jwt: {}: {}", what, text);
}

}  // namespace

// The key with one HMAC context per hash, each already keyed. Every signature starts from a copy
// of one of them, which saves the key setup (two hash blocks) on every call.
class KeyState {
 public:
  static Result<std::unique_ptr<const KeyState>> Make(std::string_view key) {
    auto state = std::unique_ptr<KeyState>(new KeyState);
    state->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (state->mac == nullptr) return Fail(OpenSslError("HMAC unavailable"));
    for (std::size_t i = 0; i < kDigestNames.size(); ++i) {
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(state->mac);
      if (ctx == nullptr) return Fail(OpenSslError("HMAC context"));
      state->keyed[i] = ctx;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                           const_cast<char*>(kDigestNames[i]), 0),
          OSSL_PARAM_construct_end()};
      if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       params) != 1) {
        return Fail(OpenSslError("HMAC key setup"));
      }
    }
    return std::unique_ptr<const KeyState>(std::move(state));
  }

  KeyState(const KeyState&) = delete;
  KeyState& operator=(const KeyState&) = delete;
  ~KeyState() {
    for (EVP_MAC_CTX* ctx : keyed) EVP_MAC_CTX_free(ctx);  // frees also wipe the key material
    EVP_MAC_free(mac);
  }

  // Writes the MAC of `data` into `out` and returns its length, or 0 on failure. Thread-safe:
  // the keyed contexts are only copied, never changed.
  std::size_t Sign(Hmac hash, std::string_view data,
                   std::array<unsigned char, kMaxDigestBytes>& out) const {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed[static_cast<std::size_t>(hash)]);
    if (ctx == nullptr) return 0;
    std::size_t length = 0;
    const bool ok =
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
            1 &&
        EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    return ok ? length : 0;
  }

 private:
  KeyState() = default;
  EVP_MAC* mac = nullptr;
  std::array<EVP_MAC_CTX*, 3> keyed{};
};

namespace {

// ---- Tokens ----------------------------------------------------------------------------------

constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

std::optional<double> NumberOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return v.get_double();
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    default: return std::nullopt;
  }
}

// The whole part of claim `name` when it is a number whose whole part is not zero; claims of
// other types, and zero, count as absent.
std::optional<double> TimeClaim(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return std::nullopt;
  const std::optional<double> n = NumberOf(*v);
  if (!n) return std::nullopt;
  const double whole = std::trunc(*n);
  if (whole == 0) return std::nullopt;
  return whole;
}

// Whether every number in `v` is finite. The parser reads a number too large for a double, such
// as 1e400, as an infinity; such a text is no number a 64-bit float can hold, and an infinite
// "exp" would never expire. Recursion is bounded by the parser's nesting limit.
bool AllFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return std::isfinite(v.get_double());
    case json::kind::array:
      for (const json::value& item : v.get_array()) {
        if (!AllFinite(item)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : v.get_object()) {
        if (!AllFinite(member.value())) return false;
      }
      return true;
    default: return true;
  }
}

// Parses a decoded segment as a JSON object. Numbers are kept as the parser read them and
// turned into doubles where they are used.
Result<json::object> ParseObject(std::string_view text, const json::storage_ptr& storage,
                                 std::string_view notObject) {
  std::error_code ec;
  json::value v = json::parse(text, ec, storage);
  if (ec) return Fail(fmt::format("jwt: {}", ec.message()));
  if (!AllFinite(v)) return Fail("jwt: number out of range of a 64-bit float");
  if (!v.is_object()) return Fail(std::string(notObject));
  return std::move(v.get_object());
}

// The hash of a known HMAC algorithm name; std::nullopt for the other known names; an error for
// unknown or missing names.
Result<std::optional<Hmac>> Algorithm(const json::object& header) {
  const json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) {
    return Fail("jwt: signing method (alg) is unspecified.");
  }
  const std::string_view name = alg->get_string();
  if (name == "HS256") return Hmac::kSha256;
  if (name == "HS384") return Hmac::kSha384;
  if (name == "HS512") return Hmac::kSha512;
  static constexpr std::string_view kOtherKnown[] = {"RS256", "RS384", "RS512", "ES256", "ES384",
                                                     "ES512", "PS256", "PS384", "PS512", "none"};
  for (std::string_view known : kOtherKnown) {
    if (name == known) return std::optional<Hmac>();
  }
  return Fail("jwt: signing method (alg) is unavailable.");
}

Result<std::string> StringClaim(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr || !v->is_string()) {
    return Fail(fmt::format("jwt: claim \"{}\" is missing or not a string", name));
  }
  return std::string(v->get_string());
}

}  // namespace

Result<std::unique_ptr<TokenVerifier>> TokenVerifier::Make(std::string_view key,
                                                           const base::Clock& clock) {
  // HS256 signs with SHA-256, so a shorter key gives less strength than the hash it keys.
  if (key.size() < kMinKeyBytes) {
    return Fail(fmt::format("jwt: the signing key is {} bytes long; HS256 needs a key of at least "
                            "{} bytes",
                            key.size(), kMinKeyBytes));
  }
  auto state = KeyState::Make(key);
  if (!state) return Fail(state.error());
  return std::unique_ptr<TokenVerifier>(new TokenVerifier(std::move(*state), clock));
}

Result<std::unique_ptr<TokenVerifier>> LoadTokenVerifier(const base::Environment& environment,
                                                         const base::Clock& clock) {
  return LoadTokenVerifier(environment.Get(kKeyVariable), clock);
}

Result<std::unique_ptr<TokenVerifier>> LoadTokenVerifier(std::optional<std::string> key,
                                                         const base::Clock& clock) {
  if (!key || key->empty()) {
    return Fail(fmt::format("jwt: {} is not set or empty; tokens cannot be signed without a key",
                            kKeyVariable));
  }
  if (key->size() < kMinKeyBytes) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail(fmt::format("jwt: {} is {} bytes long; HS256 needs a key of at least {} bytes",
                            kKeyVariable, key->size(), kMinKeyBytes));
  }
  auto verifier = TokenVerifier::Make(*key, clock);
  OPENSSL_cleanse(key->data(), key->size());
  return verifier;
}

TokenVerifier::TokenVerifier(std::unique_ptr<const KeyState> key, const base::Clock& clock)
    : key(std::move(key)), clock(clock) {}

TokenVerifier::~TokenVerifier() = default;

Token::Token(std::string username, std::string name, double expiry, std::string id)
    : username(std::move(username)), name(std::move(name)), expiry(expiry), id(std::move(id)) {}

Result<std::string> TokenVerifier::CreateToken(const tallywise::User& user) const {
  static const std::string headerSegment = EncodeSegment(kHeaderJson);
  const std::int64_t exp = clock.UnixSeconds() + std::int64_t{expiration} * 3600;

  // Members in byte order of their names: exp, id, name, usr.
  std::string claims;
  claims.reserve(40 + user.ID.size() + user.Name.size() + user.Email.size());
  claims.append(R"({"exp":)");
  claims.append(fmt::format_int(exp).str());
  claims.append(R"(,"id":)");
  AppendJsonString(claims, user.ID);
  claims.append(R"(,"name":)");
  AppendJsonString(claims, user.Name);
  claims.append(R"(,"usr":)");
  AppendJsonString(claims, user.Email);
  claims.push_back('}');

  std::string token = headerSegment;
  token.push_back('.');
  token.append(EncodeSegment(claims));

  std::array<unsigned char, kMaxDigestBytes> mac{};
  const std::size_t length = key->Sign(Hmac::kSha256, token, mac);
  if (length == 0) return Fail(OpenSslError("signing"));
  token.push_back('.');
  token.append(EncodeSegment({reinterpret_cast<const char*>(mac.data()), length}));
  return token;
}

Result<std::unique_ptr<tallywise::Token>> TokenVerifier::VerifyToken(
    std::string_view tokenString) const {
  // Three segments, split at every full stop.
  const std::size_t dot1 = tokenString.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : tokenString.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || tokenString.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("jwt: token contains an invalid number of segments");
  }
  const std::string_view headerSegment = tokenString.substr(0, dot1);
  const std::string_view claimsSegment = tokenString.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signatureSegment = tokenString.substr(dot2 + 1);
  const std::string_view signingInput = tokenString.substr(0, dot2);

  auto headerJson = DecodeSegment(headerSegment);
  if (!headerJson) {
    if (StartsWithFold(tokenString, "bearer ")) {
      return Fail("jwt: tokenstring should not contain 'bearer '");
    }
    return Fail(headerJson.error());
  }
  // Both JSON texts are parsed into one buffer on the stack; typical tokens never touch the heap
  // here.
  std::array<unsigned char, 2048> buffer;
  json::monotonic_resource resource(buffer.data(), buffer.size());
  const json::storage_ptr storage(&resource);
  auto header = ParseObject(*headerJson, storage, "jwt: the header is not a JSON object");
  if (!header) return Fail(header.error());

  auto claimsJson = DecodeSegment(claimsSegment);
  if (!claimsJson) return Fail(claimsJson.error());
  auto claims = ParseObject(*claimsJson, storage,
                            "jwt: the claims are not a JSON object (a map from names to values)");
  if (!claims) return Fail(claims.error());

  auto algorithm = Algorithm(*header);
  if (!algorithm) return Fail(algorithm.error());
  if (!*algorithm) {
    return Fail(fmt::format("jwt: Unexpected signing method: {}",
                            std::string_view(header->at("alg").get_string())));
  }

  // Time claims, when present: a failure is held back so that a bad signature, which says more,
  // is reported in its place. When several fail, the last one's text is kept.
  const double now = static_cast<double>(clock.UnixSeconds());
  std::string_view timeError;
  if (auto exp = TimeClaim(*claims, "exp"); exp && *exp < now) timeError = "jwt: Token is expired";
  if (auto iat = TimeClaim(*claims, "iat"); iat && *iat > now) {
    timeError = "jwt: Token used before issued";
  }
  if (auto nbf = TimeClaim(*claims, "nbf"); nbf && *nbf > now) {
    timeError = "jwt: Token is not valid yet";
  }

  auto signature = DecodeSegment(signatureSegment);
  if (!signature) return Fail(signature.error());
  std::array<unsigned char, kMaxDigestBytes> mac{};
  const std::size_t length = key->Sign(**algorithm, signingInput, mac);
  if (length == 0) return Fail(OpenSslError("signing"));
  if (signature->size() != length || CRYPTO_memcmp(signature->data(), mac.data(), length) != 0) {
    return Fail("jwt: signature is invalid");
  }
  if (!timeError.empty()) return Fail(std::string(timeError));

  // The expiry is required: a token without one would be good for ever.
  const std::optional<double> exp = TimeClaim(*claims, "exp");
  if (!exp || *exp < now) return Fail("jwt: Claims have expired");

  auto username = StringClaim(*claims, "usr");
  if (!username) return Fail(username.error());
  auto name = StringClaim(*claims, "name");
  if (!name) return Fail(name.error());
  auto id = StringClaim(*claims, "id");
  if (!id) return Fail(id.error());
  const std::optional<double> expiry = NumberOf(claims->at("exp"));
  if (!expiry) return Fail("jwt: claim \"exp\" is not a number");

  return std::make_unique<Token>(std::move(*username), std::move(*name), *expiry,
                                 std::move(*id));
}

}  // namespace tallywise::jwt
