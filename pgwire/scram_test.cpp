/*
 * Plays both sides of the SCRAM exchange with fixed texts, so no server or socket is needed. One
 * complete exchange with a known password and nonce is compared character for character, and the
 * same constants are the good starting point for the tables of bad server messages. Each table row
 * gets a new client, because ClientFinal leaves the expected server signature in the object. Rows
 * compare the whole error text, so rewording a message in the client breaks them.
 */
#include "pgwire/scram.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using tallywise::pgwire::NewScramNonce;
using tallywise::pgwire::ScramClient;

// The exchange of RFC 7677, section 3.
constexpr const char* kNonce = "rOprNGfwEbeRWgbNEkqO";
// The nonce is kNonce's 20 characters followed by the server's own, and i=4096 sits exactly on
// kScramMinIterations, so raising that minimum makes the tests built on this message fail.
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(Scram, TheExchangeOfTheStandard) {
  // The name goes into the signed text through ClientFirst, so the default empty name would give a
  // different proof from kClientFinal.
  ScramClient client("pencil", kNonce, "user");
  EXPECT_EQ(client.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final = client.ClientFinal(kServerFirst);
  ASSERT_TRUE(final) << final.error().message;
  EXPECT_EQ(*final, kClientFinal);
  // This has to be the same client: ClientFinal stored the signature that is compared here.
  auto verified = client.VerifyServerFinal(kServerFinal);
  EXPECT_TRUE(verified) << verified.error().message;
}

TEST(Scram, PostgresFormSendsNoUserNameAndEscapesOne) {
  EXPECT_EQ(ScramClient("pw", "abc").ClientFirst(), "n,,n=,r=abc");
  // An unescaped comma would end the n= attribute early, so "a=b,c" goes out as "a=3Db=2Cc".
  EXPECT_EQ(ScramClient("pw", "abc", "a=b,c").ClientFirst(), "n,,n=a=3Db=2Cc,r=abc");
}

TEST(Scram, ServerFinalThatDoesNotProveThePassword) {
  struct Case {
    const char* name;
    const char* serverFinal;
    const char* error;
  };
  // The short signature is 32 characters of valid base64, so it decodes to 24 bytes and fails the
  // size comparison with the expected 32. Without its "=" the text has 43 characters, not a
  // multiple of 4, and the decoder refuses it.
  const Case cases[] = {
      {"signature of another password", "v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "pg: SCRAM: the server's signature is wrong: it does not know the password"},
      {"signature cut short", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5n",
       "pg: SCRAM: the server's signature is wrong: it does not know the password"},
      {"error", "e=invalid-proof", "pg: SCRAM: the server reports an error: invalid-proof"},
      {"not base64", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4", 
       "pg: SCRAM: the server signature is not valid base64"},
      {"empty", "", "pg: SCRAM: malformed server-final message"},
      {"unknown attribute", "x=1", "pg: SCRAM: malformed server-final message"},
  };
  for (const Case& c : cases) {
    ScramClient client("pencil", kNonce, "user");
    // Without this step each row would stop at "server-final before client-final" and never reach
    // its own error.
    ASSERT_TRUE(client.ClientFinal(kServerFirst));
    auto verified = client.VerifyServerFinal(c.serverFinal);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().message, c.error) << c.name;
  }
  // A final message before the proof was computed proves nothing.
  ScramClient early("pencil", kNonce, "user");
  // The text is the right one, but the expected signature is still empty, so it is refused before
  // being parsed.
  EXPECT_FALSE(early.VerifyServerFinal(kServerFinal));
}

TEST(Scram, MalformedServerFirst) {
  struct Case {
    const char* name;
    const char* serverFirst;
    const char* error;
  };
  // The rows follow the order of ClientFinal's checks. "s" without "=" already fails in
  // Attributes, while "s=" passes there and fails as an empty salt. The count 2000000000 is a
  // number that parses, so the range check is what stops it.
  const Case cases[] = {
      {"empty", "", "pg: SCRAM: malformed server-first message"},
      {"nonce only", "r=rOprNGfwEbeRWgbNEkqOxyz", "pg: SCRAM: malformed server-first message"},
      {"attributes out of order", "s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqOx,i=4096",
       "pg: SCRAM: malformed server-first message"},
      {"no value", "r=rOprNGfwEbeRWgbNEkqOx,s,i=4096", "pg: SCRAM: malformed server-first message"},
      {"mandatory extension", "m=ext,r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "pg: SCRAM: the server asks for an extension this client does not know"},
      {"nonce not ours", "r=somethingElseEntirely,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "pg: SCRAM: the server's nonce does not extend the client's"},
      {"nonce not extended", "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "pg: SCRAM: the server's nonce does not extend the client's"},
      {"salt not base64", "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0S*Y7soEsUEjb6gQ==,i=4096",
       "pg: SCRAM: the salt is not valid base64"},
      {"empty salt", "r=rOprNGfwEbeRWgbNEkqOx,s=,i=4096", "pg: SCRAM: the salt is not valid base64"},
      {"count not a number", "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096x",
       "pg: SCRAM: the iteration count is not a number"},
      {"too few iterations", "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1",
       "pg: SCRAM: the server asks for 1 iterations, outside 4096..1000000"},
      {"too many iterations", "r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2000000000",
       "pg: SCRAM: the server asks for 2000000000 iterations, outside 4096..1000000"},
  };
  for (const Case& c : cases) {
    ScramClient client("pencil", kNonce, "user");
    auto final = client.ClientFinal(c.serverFirst);
    ASSERT_FALSE(final) << c.name;
    EXPECT_EQ(final.error().message, c.error) << c.name;
  }
  // Extensions after the three attributes are allowed and covered by the signature.
  ScramClient client("pencil", kNonce, "user");
  // ClientFinal reads only the first three attributes but signs the server's text as received,
  // ",x=ext" included.
  EXPECT_TRUE(client.ClientFinal(std::string(kServerFirst) + ",x=ext"));
}

TEST(Scram, NoncesArePrintableAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string nonce = NewScramNonce();
    // 18 bytes are six groups of three, giving 6 * 4 = 24 characters and no "=" padding.
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(nonce.find(','), std::string::npos);
    for (char c : nonce) EXPECT_TRUE(c > 0x20 && c < 0x7f) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
