/*
 * Checks session tokens from both sides: the exact bytes CreateToken writes, and which texts
 * VerifyToken accepts or refuses and with which message. The fixture tests share one verifier on a
 * frozen clock, so the expiry edges can be hit to the second. Forge signs arbitrary header and
 * claims texts with the same key, which lets a malformed input get past the signature check and
 * reach the later check under test. The interoperation tests exchange tokens with PyJWT in a child
 * process and run on the system clock instead.
 */
#include "jwt/login.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fakes.hpp"
#include "jwt/encoding.hpp"
#include "tests/support/run_program.hpp"

namespace tallywise::jwt {
namespace {

using namespace std::string_literals;

// 53 bytes, above kMinKeyBytes, so Make accepts it. The expected token in
// ExactBytesForFixedClockAndKey depends on this value.
constexpr std::string_view kKey = "tallywise-test-key-0123456789-abcdefghijklmnopqrstuvw";
// Also written out as literals in the tables below (1700003600 is kNow plus one hour, 1700259200
// is kNow plus kLifetime), so changing it means changing those too.
constexpr std::int64_t kNow = 1'700'000'000;
// 259200 seconds; the Python script in OwnTokensDecodeInPyJwt spells out the same number.
constexpr std::int64_t kLifetime = 72 * 3600;

// Makes a verifier that must succeed.
std::unique_ptr<TokenVerifier> MakeVerifier(std::string_view key,
                                            const base::Clock& clock = base::SystemClock()) {
  // The verifier refers to the clock without owning it, so a clock passed here must live longer
  // than the returned object.
  auto made = TokenVerifier::Make(key, clock);
  if (!made) {
    // ADD_FAILURE only records the message and carries on; the abort keeps the code from
    // dereferencing a result that holds no verifier.
    ADD_FAILURE() << made.error().message;
    std::abort();
  }
  return std::move(*made);
}

// Every test runs with the test key, at a fixed time half a second into kNow: the fraction must
// be dropped, not rounded.
class Tokens : public ::testing::Test {
 protected:
  // The order of these three members matters: `made` is built from `clock`, and `verifier` refers
  // into `made`. Destruction runs in reverse, so the clock outlives the verifier that reads it.
  const base::FakeClock clock{std::chrono::seconds(kNow) + std::chrono::milliseconds(500)};
  const std::unique_ptr<TokenVerifier> made = MakeVerifier(kKey, clock);
  const TokenVerifier& verifier = *made;
};

// Signs the given header and claims texts as a token would be, for inputs CreateToken never
// makes. `digest` picks the HMAC hash.
std::string Forge(std::string_view header, std::string_view claims,
                  const EVP_MD* digest = EVP_sha256(), std::string_view key = kKey) {
  // Neither text is checked, so broken JSON passes through unchanged. The digest is chosen apart
  // from the header's "alg", so the two can be made to disagree.
  std::string token = EncodeSegment(header) + "." + EncodeSegment(claims);
  // EVP_MAX_MD_SIZE has room for the largest digest; `length` receives the size in use: 32 bytes
  // for SHA-256, 48 for SHA-384, 64 for SHA-512.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Calls OpenSSL directly instead of going through Make, so keys below kMinKeyBytes, such as "x",
  // can be used here.
  HMAC(digest, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &length);
  // The explicit length is needed because the MAC is raw binary and may contain zero bytes.
  return token + "." + EncodeSegment({reinterpret_cast<const char*>(mac), length});
}

// The same 27 bytes that CreateToken writes as its header; they encode to 36 digits, so the first
// dot of such a token is at index 36.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// `exp` is pasted in as raw JSON, not as a number, so a caller can pass null, a quoted text or a
// literal too large for a double. The doubled braces are fmt's escape for single ones.
std::string Claims(std::string_view exp) {
  return fmt::format(R"({{"exp":{},"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"Grace",)"
                     R"("usr":"grace@example.org"}})",
                     exp);
}
// Valid for one hour after kNow, so it suits only a verifier on the fake clock.
const std::string kGoodClaims = Claims(std::to_string(kNow + 3600));

using tallywise::testing::Outcome;
using tallywise::testing::RunProgram;

User MakeUser(std::string id, std::string email, std::string name) {
  User user;
  user.ID = std::move(id);
  user.Email = std::move(email);
  user.Name = std::move(name);
  return user;
}

// Going through unsigned char keeps bytes from 0x80 up non-negative, so 0xc3 gives "c3". The
// result has the form of Python's bytes.hex(), with which it is compared.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST_F(Tokens, ExactBytesForFixedClockAndKey) {
  User user = MakeUser("01ARZ3NDEKTSV4RRFFQ69G5FAV", "ada@example.org", "Ada Lovelace");
  // Set only to show that it stays out of the token: the comparison of the whole text below would
  // fail if it got in.
  user.Password = "$2a$10$not.part.of.the.token";
  auto token = verifier.CreateToken(user);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAyNTkyMDAsImlkIjoiMDFBUlozTkRFS1RTVjRSUkZGUTY5RzVGQVYiLCJuYW1lIjoiQWRh"
            "IExvdmVsYWNlIiwidXNyIjoiYWRhQGV4YW1wbGUub3JnIn0."
            "xKhbcooewlER-SPiMQwzws1-59m39s3TMGsdce65Csw");
  const std::string_view text = *token;
  EXPECT_EQ(DecodeSegment(text.substr(0, 36)).value_or(""), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(text[36], '.');
  // 32 bytes of HMAC are 256 bits; at 6 bits a digit that takes 43 digits without padding.
  EXPECT_EQ(text.size() - text.rfind('.') - 1, 43u);

  auto verified = verifier.VerifyToken(*token);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ((*verified)->GetUsername(), user.Email);
  EXPECT_EQ((*verified)->GetName(), user.Name);
  EXPECT_EQ((*verified)->GetID(), user.ID);
  // The clock stands at kNow + 0.5, so a rounded-up time would give 1700259201 here instead of
  // 1700259200.
  EXPECT_EQ((*verified)->GetExpiry(), static_cast<double>(kNow + kLifetime));
}

TEST_F(Tokens, ClaimsAreEscapedAndReadBack) {
  struct Case {
    const char* name;
    std::string userName;
    std::string wantJson;  // the "name" member as written
    // Differs from userName only for invalid UTF-8: the lone byte 0xf6 is written as U+FFFD and
    // reads back as the three bytes of that character.
    std::string wantBack;  // GetName after verifying
  };
  const Case cases[] = {
      {"html", "<b>Ada & Co</b>", R"("\u003cb\u003eAda \u0026 Co\u003c/b\u003e")",
       "<b>Ada & Co</b>"},
      {"quotes and controls", "a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")", "a\"b\\c\n\x01"},
      {"separators", "x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")",
       "x\xe2\x80\xa8y\xe2\x80\xa9"},
      {"utf-8 kept", "J\xc3\xb6rg \xf0\x9f\x98\x80", "\"J\xc3\xb6rg \xf0\x9f\x98\x80\"",
       "J\xc3\xb6rg \xf0\x9f\x98\x80"},
      {"invalid byte replaced", "J\xf6rg", R"("J\ufffdrg")", "J\xef\xbf\xbdrg"},
      {"empty", "", R"("")", ""},
  };
  for (const Case& c : cases) {
    const User user = MakeUser("01ARZ3NDEKTSV4RRFFQ69G5FAV", "a&b@example.org", c.userName);
    auto token = verifier.CreateToken(user);
    ASSERT_TRUE(token) << c.name;
    const std::string_view text = *token;
    const std::size_t dot1 = text.find('.'), dot2 = text.rfind('.');
    // The base64url alphabet has no dot, so the first and last dots enclose exactly the claims
    // segment.
    auto claims = DecodeSegment(text.substr(dot1 + 1, dot2 - dot1 - 1));
    ASSERT_TRUE(claims) << c.name;
    // Comparing the whole text also pins the member order and the absence of blanks. The '&' in
    // the address checks in every case that "usr" is escaped like "name".
    EXPECT_EQ(*claims, R"({"exp":1700259200,"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","name":)" +
                           c.wantJson + R"(,"usr":"a\u0026b@example.org"})")
        << c.name;
    auto verified = verifier.VerifyToken(*token);
    ASSERT_TRUE(verified) << c.name << ": " << verified.error().message;
    EXPECT_EQ((*verified)->GetName(), c.wantBack) << c.name;
    EXPECT_EQ((*verified)->GetUsername(), "a&b@example.org") << c.name;
  }
}

TEST_F(Tokens, RejectsWithExactError) {
  const std::string good = Forge(kHS256, kGoodClaims);
  const std::string goodHeader = good.substr(0, good.find('.'));
  const std::string goodSig = good.substr(good.rfind('.') + 1);
  std::string changedClaims = good;
  // Index 40 is the fourth claims digit, as the claims start at 37. Turning its 'l' into 'A' makes
  // the third byte '@', so "exp" becomes "@xp": still valid base64 and JSON, which leaves the
  // signature as the first thing to fail.
  changedClaims[40] = changedClaims[40] == 'A' ? 'B' : 'A';
  // The last signature digit carries 2 unused bits; setting them keeps the bytes but breaks the
  // strict form.
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loosePadding = good;
  // A valid last digit has a value divisible by 4, so setting the lowest bit always changes it:
  // 'w' (48) would become 'x' (49). The decoder names index 42, the last of the 43 digits.
  loosePadding.back() = kDigits[kDigits.find(good.back()) | 1];
  // One second back is the nearest failing value; exp equal to kNow is accepted in
  // AcceptsAtTheEdges.
  const std::string expired = Claims(std::to_string(kNow - 1));
  const std::string expiredToken = Forge(kHS256, expired);

  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  // Many rows break several rules at once, so the expected text also pins the order of checks:
  // segment count, "bearer ", decoding, alg, signature, times, then the string claims. Of several
  // failing times the last in the order exp, iat, nbf is reported. An exp that is absent, not a
  // number or below one gives "Claims have expired", while a real past time gives "Token is
  // expired". "signature cut" leaves 40 digits, which decode cleanly to 30 bytes, so it fails by
  // length and not as bad base64.
  const Case cases[] = {
      {"empty", "", "jwt: token contains an invalid number of segments"},
      {"two segments", "a.b", "jwt: token contains an invalid number of segments"},
      {"four segments", good + ".x", "jwt: token contains an invalid number of segments"},
      {"bearer", "Bearer " + good, "jwt: tokenstring should not contain 'bearer '"},
      {"bearer any case", "bEARER " + good, "jwt: tokenstring should not contain 'bearer '"},
      {"bearer without blank", "Bearer" + good, "jwt: illegal base64 data at input byte 41"},
      {"header not base64", "eyJ!." + good.substr(good.find('.') + 1),
       "jwt: illegal base64 data at input byte 3"},
      {"header not JSON", EncodeSegment("alg") + "." + good.substr(good.find('.') + 1),
       "jwt: syntax error"},
      {"header cut", EncodeSegment(R"({"alg":)") + "." + good.substr(good.find('.') + 1),
       "jwt: incomplete JSON"},
      {"header an array", Forge(R"(["HS256"])", kGoodClaims),
       "jwt: the header is not a JSON object"},
      {"claims not base64", goodHeader + ".e*J." + goodSig,
       "jwt: illegal base64 data at input byte 1"},
      {"claims not JSON", Forge(kHS256, "{\"exp\":1,}"), "jwt: syntax error"},
      {"claims with trailing data", Forge(kHS256, kGoodClaims + " x"), "jwt: extra data"},
      {"claims invalid UTF-8", Forge(kHS256, "{\"usr\":\"\xff\"}"), "jwt: syntax error"},
      {"claims number too large", Forge(kHS256, Claims("1e400")),
       "jwt: number out of range of a 64-bit float"},
      {"claims number too large, nested",
       Forge(kHS256, kGoodClaims.substr(0, kGoodClaims.size() - 1) + R"(,"x":[{"y":-1e999}]})"),
       "jwt: number out of range of a 64-bit float"},
      {"header number too large", Forge(R"({"alg":"HS256","n":1e309})", kGoodClaims),
       "jwt: number out of range of a 64-bit float"},
      {"claims a string", Forge(kHS256, R"("claims")"),
       "jwt: the claims are not a JSON object (a map from names to values)"},
      {"alg missing", Forge(R"({"typ":"JWT"})", kGoodClaims),
       "jwt: signing method (alg) is unspecified."},
      {"alg a number", Forge(R"({"alg":256})", kGoodClaims),
       "jwt: signing method (alg) is unspecified."},
      {"alg unknown", Forge(R"({"alg":"HS1024"})", kGoodClaims),
       "jwt: signing method (alg) is unavailable."},
      {"alg lower case", Forge(R"({"alg":"hs256"})", kGoodClaims),
       "jwt: signing method (alg) is unavailable."},
      {"alg none", EncodeSegment(R"({"alg":"none"})") + "." + EncodeSegment(kGoodClaims) + ".",
       "jwt: Unexpected signing method: none"},
      {"alg none last of two", Forge(R"({"alg":"HS256","alg":"none"})", kGoodClaims),
       "jwt: Unexpected signing method: none"},
      {"alg RS256", Forge(R"({"alg":"RS256"})", kGoodClaims),
       "jwt: Unexpected signing method: RS256"},
      {"alg ES512", Forge(R"({"alg":"ES512"})", kGoodClaims),
       "jwt: Unexpected signing method: ES512"},
      {"claims changed", changedClaims, "jwt: signature is invalid"},
      {"other key", Forge(kHS256, kGoodClaims, EVP_sha256(), "another key"),
       "jwt: signature is invalid"},
      {"HS256 header, HS512 signature", Forge(kHS256, kGoodClaims, EVP_sha512()),
       "jwt: signature is invalid"},
      {"signature empty", good.substr(0, good.rfind('.') + 1), "jwt: signature is invalid"},
      {"signature cut", good.substr(0, good.size() - 3), "jwt: signature is invalid"},
      {"signature not base64", good.substr(0, good.size() - 1) + "+",
       "jwt: illegal base64 data at input byte 42"},
      {"signature with unused bits set", loosePadding, "jwt: illegal base64 data at input byte 42"},
      {"expired one second", expiredToken, "jwt: Token is expired"},
      {"expired and forged", Forge(kHS256, expired, EVP_sha256(), "x"),
       "jwt: signature is invalid"},
      {"expired, signature not base64",
       expiredToken.substr(0, expiredToken.size() - 1) + "*",
       "jwt: illegal base64 data at input byte 42"},
      {"not valid yet",
       Forge(kHS256, R"({"exp":1700003600,"nbf":1700003600,"id":"i","name":"n","usr":"u"})"),
       "jwt: Token is not valid yet"},
      {"used before issued",
       Forge(kHS256, R"({"exp":1700003600,"iat":1700000001,"id":"i","name":"n","usr":"u"})"),
       "jwt: Token used before issued"},
      {"several time failures: the last",
       Forge(kHS256, R"({"exp":1,"iat":1800000000,"nbf":1800000000,"id":"i","name":"n",)"
                     R"("usr":"u"})"),
       "jwt: Token is not valid yet"},
      {"exp and iat fail", Forge(kHS256, R"({"exp":5,"iat":1800000000})"),
       "jwt: Token used before issued"},
      {"exp missing", Forge(kHS256, R"({"id":"i","name":"n","usr":"u"})"),
       "jwt: Claims have expired"},
      {"exp zero", Forge(kHS256, Claims("0")), "jwt: Claims have expired"},
      {"exp below one", Forge(kHS256, Claims("0.9")), "jwt: Claims have expired"},
      {"exp a text", Forge(kHS256, Claims("\"1800000000\"")), "jwt: Claims have expired"},
      {"exp null", Forge(kHS256, Claims("null")), "jwt: Claims have expired"},
      {"usr missing", Forge(kHS256, R"({"exp":1700003600,"id":"i","name":"n"})"),
       "jwt: claim \"usr\" is missing or not a string"},
      {"name a number", Forge(kHS256, R"({"exp":1700003600,"id":"i","name":5,"usr":"u"})"),
       "jwt: claim \"name\" is missing or not a string"},
      {"id null", Forge(kHS256, R"({"exp":1700003600,"id":null,"name":"n","usr":"u"})"),
       "jwt: claim \"id\" is missing or not a string"},
  };
  for (const Case& c : cases) {
    auto got = verifier.VerifyToken(c.token);
    // Stops the test before error() is called on a result that holds a token.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

TEST_F(Tokens, AcceptsAtTheEdges) {
  struct Case {
    const char* name;
    std::string token;
    double wantExpiry;
  };
  // Whole seconds are compared, so exp equal to kNow passes although the clock is half a second
  // past it; GetExpiry still returns the fraction, as in kNow + 0.75. The largest double must
  // count as far in the future, not overflow into the past. An iat or nbf that is not a number is
  // ignored, unlike such an exp.
  const Case cases[] = {
      {"HS384", Forge(R"({"alg":"HS384","typ":"JWT"})", kGoodClaims, EVP_sha384()), kNow + 3600},
      {"HS512", Forge(R"({"alg":"HS512"})", kGoodClaims, EVP_sha512()), kNow + 3600},
      {"exp is now", Forge(kHS256, Claims(std::to_string(kNow))), kNow},
      {"exp fraction dropped", Forge(kHS256, Claims(std::to_string(kNow) + ".75")), kNow + 0.75},
      {"exp as exponent", Forge(kHS256, Claims("1.7e9")), 1.7e9},
      {"exp the largest double", Forge(kHS256, Claims("1.7976931348623157e308")),
       1.7976931348623157e308},
      {"iat and nbf now",
       Forge(kHS256, R"({"exp":1700003600,"iat":1700000000,"nbf":1700000000,"id":"i",)"
                     R"("name":"n","usr":"u"})"),
       kNow + 3600},
      {"iat and nbf of other types ignored",
       Forge(kHS256, R"({"exp":1700003600,"iat":"later","nbf":true,"id":"i","name":"n",)"
                     R"("usr":"u"})"),
       kNow + 3600},
      {"extra members", Forge(R"({"alg":"HS256","kid":"x"})",
                              R"({"exp":1700003600,"id":"i","name":"n","usr":"u","admin":true})"),
       kNow + 3600},
      {"signature padded", Forge(kHS256, kGoodClaims) + "=", kNow + 3600},
  };
  for (const Case& c : cases) {
    auto got = verifier.VerifyToken(c.token);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ((*got)->GetExpiry(), c.wantExpiry) << c.name;
  }
}

// Each verifier signs with its own key: a token of one key fails under another, and a verifier
// made again with the same key (a restart) accepts it.
TEST_F(Tokens, KeyChangeEndsSessions) {
  const User user = MakeUser("id", "e", "n");
  auto token = verifier.CreateToken(user);
  ASSERT_TRUE(token);
  // Must itself reach kMinKeyBytes, or MakeVerifier would abort the run.
  const auto other = MakeVerifier("another key, thirty-two bytes or more", clock);
  auto refused = other->VerifyToken(*token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "jwt: signature is invalid");
  auto theirs = other->CreateToken(user);
  ASSERT_TRUE(theirs);
  // The reverse direction: the second verifier's token must not pass under the first key either.
  EXPECT_FALSE(verifier.VerifyToken(*theirs));
  EXPECT_TRUE(verifier.VerifyToken(*token)) << "the first verifier kept its key";
  EXPECT_TRUE(MakeVerifier(kKey, clock)->VerifyToken(*token));
}

TEST_F(Tokens, SharedAcrossThreads) {
  const std::string token = Forge(kHS256, kGoodClaims);
  std::vector<std::thread> threads;
  // Failures are counted rather than asserted in the threads, where a fatal assertion would leave
  // only the lambda and not the test.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while threads start; the rest is captured by
    // reference, which holds because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      const User user = MakeUser(std::to_string(t), "e", "n");
      for (int i = 0; i < 200; ++i) {
        auto made = verifier.CreateToken(user);
        // The order of the operands matters: *made is read only once CreateToken is known to have
        // succeeded.
        if (!made || !verifier.VerifyToken(*made) || !verifier.VerifyToken(token)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Interoperation with PyJWT ---------------------------------------------------------------

TEST(TokensInterop, OwnTokensDecodeInPyJwt) {
  // The system clock: PyJWT checks "exp" against real time.
  const auto verifier = MakeVerifier(kKey);
  // Covers quotes, HTML characters, a character beyond 16 bits, control characters, empty strings
  // and U+2028. Each text is valid UTF-8, since an invalid byte would be replaced and no longer
  // match the comparison below.
  const User users[] = {
      MakeUser("01ARZ3NDEKTSV4RRFFQ69G5FAV", "ada@example.org", "Ada"),
      MakeUser("i\"d", "<a&b>@example.org", "J\xc3\xb6rg \xf0\x9f\x98\x80\n\t\x02"),
      MakeUser("", "", "x\xe2\x80\xa8y"),
  };
  for (const User& user : users) {
    auto token = verifier->CreateToken(user);
    ASSERT_TRUE(token);
    // jwt.decode raises on a bad signature or a past exp, and a failed assert raises too, so
    // either shows up as a non-zero exit status. The 60 seconds of slack allow for the time the
    // interpreter takes to start.
    Outcome run = RunProgram(
        {"/usr/bin/python3", "-c",
         "import jwt, sys, time\n"
         "c = jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])\n"
         "h = jwt.get_unverified_header(sys.argv[1])\n"
         "assert h == {'alg': 'HS256', 'typ': 'JWT'}, h\n"
         "assert list(c) == ['exp', 'id', 'name', 'usr'], list(c)\n"
         "assert isinstance(c['exp'], int) and abs(c['exp'] - time.time() - 259200) < 60\n"
         "print(' '.join(c[k].encode().hex() for k in ('usr', 'name', 'id')))",
         *token, std::string(kKey)});
    ASSERT_EQ(run.status, 0) << *token;
    // Hex keeps newlines, blanks and control characters in the values from disturbing the output.
    // Empty values leave just the separators: the third user gives " 78e280a879 " and a newline.
    EXPECT_EQ(run.out, Hex(user.Email) + " " + Hex(user.Name) + " " + Hex(user.ID) + "\n");
  }
}

TEST(TokensInterop, VerifiesPyJwtTokens) {
  const auto verifier = MakeVerifier(kKey);
  // CreateToken signs with HS256 only, so tokens for the other two hashes have to come from
  // elsewhere.
  for (const char* algorithm : {"HS256", "HS384", "HS512"}) {
    Outcome run = RunProgram(
        {"/usr/bin/python3", "-c",
         "import jwt, sys, time\n"
         "now = int(time.time())\n"
         "print(jwt.encode({'usr': 'grace@example.org', 'name': 'Gr\\u00e2ce \\U0001F600 <&>',\n"
         "                  'id': '01ARZ3NDEKTSV4RRFFQ69G5FAV', 'exp': now + 3600, 'iat': now},\n"
         "                 sys.argv[1], algorithm=sys.argv[2]))",
         std::string(kKey), algorithm});
    ASSERT_EQ(run.status, 0) << algorithm;
    // Drops the newline added by print, which would otherwise become part of the signature
    // segment.
    std::string token = run.out.substr(0, run.out.find('\n'));
    auto got = verifier->VerifyToken(token);
    ASSERT_TRUE(got) << algorithm << ": " << got.error().message;
    EXPECT_EQ((*got)->GetUsername(), "grace@example.org");
    // The literal is split because a \x escape takes in every hex digit that follows: in one
    // piece, "\xa2ce" would be read as a single oversized escape.
    EXPECT_EQ((*got)->GetName(), "Gr\xc3\xa2" "ce \xf0\x9f\x98\x80 <&>");
    EXPECT_EQ((*got)->GetID(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");

    // Always picks a different digit. 'A' is 0 and 'Q' is 16, so the low four bits are zero in
    // both; the last digit has 2 unused bits for HS256, none for HS384 and 4 for HS512. The
    // changed segment therefore still decodes, and it is the signature comparison that must refuse
    // it.
    token.back() = token.back() == 'A' ? 'Q' : 'A';
    auto forged = verifier->VerifyToken(token);
    ASSERT_FALSE(forged) << algorithm;
  }
}

}  // namespace
}  // namespace tallywise::jwt
