/*
 * Checks the bcrypt Verifier from two sides: fixed tables of expected texts and error messages,
 * and live exchanges with python3-bcrypt and htpasswd, run as child processes. The tables cover
 * salts, costs, malformed stored texts and the 72-byte key limit; most of them hash at cost 4,
 * because each step of cost doubles the work. The interop tests send hashes both ways, so an error
 * made alike in Hash and Verify would still show. They need /usr/bin/python3 with its bcrypt
 * module and /usr/bin/htpasswd on the machine.
 */
#include "bcrypt/verifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fakes.hpp"
#include "base/trim.hpp"
#include "tests/support/run_program.hpp"

namespace tallywise::bcrypt {
namespace {

using namespace std::string_literals;

// bcrypt's own digit order, which differs from standard base64. A character's position is its
// 6-bit value ('.' is 0, 'A' is 2, '9' is 63), and MalformedStoredTexts computes with these
// positions, so the order matters here and not just the set.
constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using tallywise::testing::Outcome;
using tallywise::testing::RunProgram;

// Passwords reach Python as hex because a program argument is a C string and the test passwords
// hold bytes that are not valid UTF-8. "\xff\xff\xa3" becomes "ffffa3", and the empty password
// becomes an empty argument.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string Trim(const std::string& s) { return std::string(base::TrimRight(s, base::kLineEnds)); }

// Hashes with python3-bcrypt (its own "$2b$" implementation) at the given cost.
std::string PythonHash(std::string_view password, int cost) {
  Outcome run = RunProgram({"/usr/bin/python3", "-c",
                        "import bcrypt, sys\n"
                        "pw = bytes.fromhex(sys.argv[1])\n"
                        "print(bcrypt.hashpw(pw, bcrypt.gensalt(int(sys.argv[2]))).decode())",
                        Hex(password), std::to_string(cost)});
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they do not compile in
  // a function that returns a string. After a failure the caller still gets whatever was printed.
  EXPECT_EQ(run.status, 0);
  // Python's print ends the hash with a newline, which would otherwise become part of the stored
  // text and make it one character too long.
  return Trim(run.out);
}

// Whether python3-bcrypt accepts `password` for `stored`.
bool PythonChecks(std::string_view password, const std::string& stored) {
  Outcome run = RunProgram({"/usr/bin/python3", "-c",
                        "import bcrypt, sys\n"
                        "ok = bcrypt.checkpw(bytes.fromhex(sys.argv[1]), sys.argv[2].encode())\n"
                        "sys.exit(0 if ok else 1)",
                        Hex(password), stored});
  // The script exits with 0 for a match and 1 for a mismatch. Another status means the check
  // itself did not run properly, and is recorded as a failure instead of passing for a mismatch.
  EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
  return run.status == 0;
}

bool InAlphabet(std::string_view text) {
  return text.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// A real stored text at cost 4 (fast), for cases that only need some valid text.
std::string CheapHash(std::string_view password) {
  auto stored = Verifier(4).Hash(password);
  // gtest evaluates the streamed part only when the check fails, so error() is not called on a
  // result that holds a value. The same pattern is used throughout these tests.
  EXPECT_TRUE(stored) << stored.error().message;
  return stored.value_or("");
}

TEST(Verifier, HashHasStoredForm) {
  const Verifier verifier;
  auto first = verifier.Hash("correct horse");
  auto second = verifier.Hash("correct horse");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  for (const std::string& stored : {*first, *second}) {
    EXPECT_EQ(stored.size(), 60u) << stored;
    EXPECT_TRUE(stored.starts_with("$2a$10$")) << stored;
    // Skips the seven characters of "$2a$10$", since '$' is not in the alphabet. The remaining 53
    // are the 22 salt and 31 hash characters.
    EXPECT_TRUE(InAlphabet(stored.substr(7))) << stored;
    EXPECT_TRUE(verifier.Verify("correct horse", stored)) << stored;
  }
  EXPECT_NE(*first, *second) << "each hash needs a fresh salt";
}

// The salt is the random source's 16 bytes in bcrypt's base64; the texts match Python's bcrypt
// for the same salts.
TEST(Verifier, SaltComesFromTheRandomSource) {
  // The salt part of `want` can be worked out by hand. In "counting", bytes 0, 1, 2 are the bits
  // 000000 000000 000100 000010, so the digits 0, 0, 4, 2, written "..CA". In "zeros" the single
  // byte fills the whole salt, giving 22 dots.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* want;
  };
  const Case cases[] = {
      {"zeros", {0}, "$2a$04$......................IBkH8pjfkDYmjZtzsiFYGYLacsaGHyW"},
      {"counting", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "$2a$04$..CA.uOD/eaGAOmJB.yMBuM872uvtNqimzkCcRocGwv7haFzmUZ5a"},
  };
  for (const Case& c : cases) {
    // Declared before the verifier, which keeps a pointer to it and must not outlive it.
    base::RepeatingRandom random(c.bytes);
    const Verifier verifier(4, random);
    auto stored = verifier.Hash("correct horse");
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message;
    EXPECT_EQ(*stored, c.want) << c.name;
  }
  // A source that reports an error instead of giving bytes. Hash must pass its message on behind
  // "bcrypt: " and must not go on with an unfilled salt.
  base::RepeatingRandom broken({}, "reading the random source: no entropy");
  auto failed = Verifier(4, broken).Hash("correct horse");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "bcrypt: reading the random source: no entropy");
}

TEST(Verifier, CostRule) {
  struct Case {
    int cost;
    std::string wantPrefix;  // empty: Hash fails with wantError
    std::string wantError;
  };
  // Covers both sides of the lower limit (3 becomes 10, 4 stays) and the first cost above the
  // upper one. Cost 31 is not run: it would take 2^21 times as long as cost 10.
  const Case cases[] = {
      {-1, "$2a$10$", ""},
      {0, "$2a$10$", ""},
      {3, "$2a$10$", ""},
      {4, "$2a$04$", ""},
      {5, "$2a$05$", ""},
      {32, "", "bcrypt: cost 32 is outside allowed range (4,31)"},
      {1000, "", "bcrypt: cost 1000 is outside allowed range (4,31)"},
  };
  for (const Case& c : cases) {
    // Constructing with cost 32 or 1000 succeeds; the error appears only when Hash is called.
    auto stored = Verifier(c.cost).Hash("pw");
    if (c.wantPrefix.empty()) {
      ASSERT_FALSE(stored) << c.cost;
      EXPECT_EQ(stored.error().message, c.wantError);
      continue;
    }
    ASSERT_TRUE(stored) << c.cost << ": " << stored.error().message;
    EXPECT_TRUE(stored->starts_with(c.wantPrefix)) << c.cost << ": " << *stored;
    // Verify takes the cost from the text, whatever the verifier's own.
    EXPECT_TRUE(Verifier(kMaxCost + 1).Verify("pw", *stored)) << c.cost;
  }
}

TEST(Verifier, MalformedStoredTexts) {
  const std::string good = CheapHash("pw");  // "$2a$04$" + salt + hash
  const std::string saltAndHash = good.substr(7);
  std::string badSalt = good;
  // Position 7 is the first salt character, so this spoils salt digit 5, the offset that the
  // expected "input byte 5" names.
  badSalt[7 + 5] = '!';
  // The salt's last digit carries 4 bits beyond the 16 bytes; setting them changes the text but
  // not the salt, and the stored text is compared as given.
  std::string looseSalt = good;
  // 22 digits hold 132 bits and the salt needs 128, so the last digit's low four bits are spare.
  // Hash leaves them zero; OR with 0x0f sets them, for example 'u' (48) becomes '9' (63).
  looseSalt[7 + 21] = kAlphabet[kAlphabet.find(good[7 + 21]) | 0x0f];
  std::string badHash = good;
  // The choice of replacement guarantees a different character whatever the hash ended in. Even
  // 'a' to 'b' (28 to 29), which touches only a spare bit of the last digit, must be refused,
  // because the hash is compared as text.
  badHash.back() = badHash.back() == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    std::string stored;
    std::string want;  // empty: verifies
  };
  // The rows also pin the order of the checks: texts with two faults must report the earlier one,
  // as in "cost range before salt", where '!' also spoils the salt. A text of 58 bytes is too
  // short, while 59 bytes parse and fail as a mismatch. "\xc3" is a separate literal because the
  // hex escape would otherwise take in the following 'a'. The version letters can share one hash
  // since "pw" is plain ASCII; $2x$ differs for 8-bit bytes.
  const Case cases[] = {
      {"empty", "", "bcrypt: hashedSecret too short to be a bcrypted password"},
      {"58 bytes", good.substr(0, 58), "bcrypt: hashedSecret too short to be a bcrypted password"},
      {"short wins over prefix", "x" + good.substr(1, 57),
       "bcrypt: hashedSecret too short to be a bcrypted password"},
      {"prefix", "x" + good.substr(1),
       "bcrypt: bcrypt hashes must start with '$', but hashedSecret started with 'x'"},
      {"version 3a", "$3a$04$" + saltAndHash,
       "bcrypt: bcrypt algorithm version '3' requested is newer than current version '2'"},
      {"version 8-bit byte", "$\xc3" "a$04$" + saltAndHash,
       "bcrypt: bcrypt algorithm version '\xc3' requested is newer than current version '2'"},
      {"cost letters", "$2a$1x$" + saltAndHash, "bcrypt: parsing cost \"1x\": invalid syntax"},
      {"cost sign", "$2a$-4$" + saltAndHash, "bcrypt: parsing cost \"-4\": invalid syntax"},
      {"cost 03", "$2a$03$" + saltAndHash, "bcrypt: cost 3 is outside allowed range (4,31)"},
      {"cost 32", "$2a$32$" + saltAndHash, "bcrypt: cost 32 is outside allowed range (4,31)"},
      {"cost range before salt", "$2a$99$!" + saltAndHash.substr(1),
       "bcrypt: cost 99 is outside allowed range (4,31)"},
      {"salt", badSalt, "bcrypt: illegal base64 data at input byte 5"},
      {"hash changed", badHash, "bcrypt: hashedPassword is not the hash of the given password"},
      {"hash cut to 59 bytes", good.substr(0, 59),
       "bcrypt: hashedPassword is not the hash of the given password"},
      {"hash extended", good + "a", "bcrypt: hashedPassword is not the hash of the given password"},
      {"2a", good, ""},
      {"salt with unused bits set", looseSalt, ""},
      {"2b", "$2b$04$" + saltAndHash, ""},
      {"2x", "$2x$04$" + saltAndHash, ""},
      {"2y", "$2y$04$" + saltAndHash, ""},
      {"2 without letter", "$2$04$" + saltAndHash, ""},
  };
  // Has the default cost 10, yet must verify texts of cost 4, as the cost comes from the text.
  const Verifier verifier;
  for (const Case& c : cases) {
    Status got = verifier.Verify("pw", c.stored);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

// Which password/stored-text pairs match, for the length rules and odd bytes. Each row hashes
// `hashed` and verifies `submitted` against it.
TEST(Verifier, PasswordBytes) {
  // With its closing zero byte, p71 exactly fills the 72-byte key. p72 leaves no room for that
  // byte, and p100 shares its first 72 bytes with p72, so the two must be interchangeable.
  const std::string p71(71, 'a');
  const std::string p72 = std::string(71, 'a') + "b";
  const std::string p100 = p72 + std::string(28, 'z');
  struct Case {
    const char* name;
    std::string hashed;
    std::string submitted;
    bool match;
  };
  // The "sign-extended twin" row guards against reading key bytes as signed. 0xa3 would widen to
  // 0xffffffa3, and both passwords would yield the repeated key word 0xffffa300; read unsigned,
  // they give 0xffffa300 and 0xa300a300.
  const Case cases[] = {
      {"empty", "", "", true},
      {"empty vs printable", "", "a", false},
      {"printable vs empty", "a", "", false},
      {"71 vs 72: the zero byte counts", p71, p71 + "b", false},
      {"72 vs 71", p72, p71, false},
      {"72 vs longer", p72, p72 + "anything", true},
      {"100 vs its first 72", p100, p72, true},
      {"100 vs other tail", p100, p72 + "different tail", true},
      {"100 vs changed byte 72", p100, p71 + "c" + p100.substr(72), false},
      {"zero byte after the 72 has no effect", p72 + "\0tail"s, p72, true},
      {"1000 bytes", std::string(1000, 'q'), std::string(72, 'q'), true},
      {"utf-8 vs latin-1", "p\xc3\xa4ssword", "p\xe4ssword", false},
      {"utf-8 same bytes", "p\xc3\xa4ssword", "p\xc3\xa4ssword", true},
      {"8-bit run", "\xff\xff\xa3", "\xff\xff\xa3", true},
      {"8-bit run vs sign-extended twin", "\xff\xff\xa3", "\xa3", false},
      {"case is kept", "Password", "password", false},
      {"blanks are kept", " pw", "pw", false},
  };
  const Verifier verifier(4);
  for (const Case& c : cases) {
    auto stored = verifier.Hash(c.hashed);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message;
    Status got = verifier.Verify(c.submitted, *stored);
    EXPECT_EQ(static_cast<bool>(got), c.match) << c.name;
    if (!got) {
      // A refusal here must be the plain mismatch; a parse or zero-byte error would mean the row
      // failed for another reason.
      EXPECT_EQ(got.error().message, "bcrypt: hashedPassword is not the hash of the given password")
          << c.name;
    }
  }
  // An empty password may come as a view without storage; it is the empty password.
  auto stored = verifier.Hash(std::string_view());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(verifier.Verify(std::string_view(), *stored));
  EXPECT_TRUE(verifier.Verify("", *stored));
}

TEST(Verifier, RefusesZeroByteInKey) {
  const std::string want =
      "bcrypt: password contains a zero byte within its first 72 bytes, which bcrypt cannot take "
      "as part of its key";
  const Verifier verifier(4);
  // Cut at its zero byte, "abc\0def" would be "abc" and match this text, so a Verify that passed
  // the password on as a C string would wrongly succeed below.
  const std::string stored = CheapHash("abc");
  // The zero byte stands in the middle, alone, and as the 72nd byte, the last position that is
  // refused. PasswordBytes covers the 73rd, which is accepted.
  for (const std::string& password : {"abc\0def"s, "\0"s, std::string(71, 'x') + '\0'}) {
    auto hashed = verifier.Hash(password);
    ASSERT_FALSE(hashed) << Hex(password);
    EXPECT_EQ(hashed.error().message, want);
    Status checked = verifier.Verify(password, stored);
    ASSERT_FALSE(checked) << Hex(password);
    EXPECT_EQ(checked.error().message, want);
  }
  // A malformed stored text is reported before the password is looked at.
  Status both = verifier.Verify("a\0b"s, "");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "bcrypt: hashedSecret too short to be a bcrypted password");
}

const std::string kInteropPasswords[] = {
    "correct horse battery staple",
    "",
    "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac",
    "\xff\xff\xa3",  // 8-bit bytes where the sign-extension fault and its countermeasure show
    std::string(72, 'k') + "ignored tail",
};

TEST(VerifierInterop, VerifiesPythonBcryptAtCost12) {
  const Verifier verifier;
  for (const std::string& password : kInteropPasswords) {
    const std::string stored = PythonHash(password, 12);
    ASSERT_TRUE(stored.starts_with("$2b$12$")) << stored;
    EXPECT_TRUE(verifier.Verify(password, stored)) << Hex(password) << " " << stored;
    // The extra character goes in front because one appended to the 77-byte password would fall
    // beyond byte 72 and still match.
    EXPECT_FALSE(verifier.Verify("x" + password, stored)) << Hex(password);
  }
}

TEST(VerifierInterop, VerifiesHtpasswdAtCost12) {
  const Verifier verifier;
  for (const std::string password : {"correct horse battery staple", "p\xc3\xa4ss \xff"}) {
    // -n prints the entry instead of writing a file, -b takes the password from the command line,
    // -B selects bcrypt and -C sets its cost.
    Outcome run = RunProgram({"/usr/bin/htpasswd", "-nbB", "-C", "12", "user", password});
    ASSERT_EQ(run.status, 0);
    const std::string line = Trim(Trim(run.out));
    ASSERT_TRUE(line.starts_with("user:$2y$12$")) << line;
    // Drops "user:", five characters, to leave the bare hash.
    const std::string stored = line.substr(5);
    EXPECT_TRUE(verifier.Verify(password, stored)) << stored;
    EXPECT_FALSE(verifier.Verify("wrong", stored)) << stored;
  }
}

TEST(VerifierInterop, OwnHashesVerifyElsewhere) {
  const Verifier verifier;
  for (const std::string& password : kInteropPasswords) {
    auto stored = verifier.Hash(password);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(PythonChecks(password, *stored)) << Hex(password) << " " << *stored;
    EXPECT_FALSE(PythonChecks("x" + password, *stored)) << Hex(password);
  }

  // htpasswd checks a password against a file entry.
  const std::string password = "correct horse battery staple";
  auto stored = verifier.Hash(password);
  ASSERT_TRUE(stored);
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/bcrypt-htpasswd-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string entry = "user:" + *stored + "\n";
  ASSERT_EQ(write(fd, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
  close(fd);
  // -v checks the password against the entry without changing the file. These two are EXPECTs so
  // that a failure still reaches the unlink below.
  EXPECT_EQ(RunProgram({"/usr/bin/htpasswd", "-vb", path, "user", password}).status, 0);
  EXPECT_NE(RunProgram({"/usr/bin/htpasswd", "-vb", path, "user", "wrong"}).status, 0);
  unlink(path);
}

}  // namespace
}  // namespace tallywise::bcrypt
