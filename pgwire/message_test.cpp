/*
 * Checks the wire-protocol functions against bytes spelled out by hand, with no server or socket
 * involved. Write functions fill a buffer that is compared in full, ParseMessage cuts framed
 * messages out of a byte stream, and the body parsers then decode what a frame carries. Parsers
 * report failure through a result that tests false, so the tests assert success before they read a
 * value. Several decoded values are views into the input, which ties their lifetime to the body
 * they came from.
 */
#include "pgwire/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tallywise::pgwire;
using namespace std::string_literals;

// Scratch output of the data-row decoder in the tables below.
std::vector<std::optional<std::string_view>> gValues;

// Msg frames a server message by hand: type, big-endian length, body.
std::string Msg(char type, const std::string& body) {
  // The length counts its own four bytes but not the type byte: body "I" gives 5, and the whole
  // message takes 6 bytes.
  auto n = static_cast<std::uint32_t>(body.size() + 4);
  std::string out(1, type);
  // The cast keeps the low eight bits of each shifted value, so the highest byte goes out first.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(n >> shift));
  return out + body;
}

TEST(Framing, WritesMessagesByteForByte) {
  struct Case {
    const char* name;
    void (*write)(Buffer&);
    // A std::string with s literals, because the bytes hold NULs at which a plain C string would
    // end. The startup length 0x1e is 30: 4 for the length, 4 for the version, 5 + 4 + 9 + 3 for
    // the terminated strings and 1 for the closing NUL.
    std::string bytes;
  };
  const Case cases[] = {
      {"startup", [](Buffer& b) { WriteStartup("ada", "tw", b); },
       "\x00\x00\x00\x1e\x00\x03\x00\x00user\0ada\0database\0tw\0\0"s},
      {"startup with empty values", [](Buffer& b) { WriteStartup("", "", b); },
       "\x00\x00\x00\x19\x00\x03\x00\x00user\0\0database\0\0\0"s},
      {"query", [](Buffer& b) { WriteQuery("SELECT 1", b); }, "Q\x00\x00\x00\x0dSELECT 1\0"s},
      {"password", [](Buffer& b) { WritePassword("pw", b); }, "p\x00\x00\x00\x07pw\0"s},
      {"terminate", [](Buffer& b) { WriteTerminate(b); }, "X\x00\x00\x00\x04"s},
  };
  for (const Case& c : cases) {
    Buffer out = "keep";  // writers append
    c.write(out);
    EXPECT_EQ(out, "keep" + c.bytes) << c.name;
  }
}

TEST(Framing, ParseMessageNeedsWholeMessages) {
  std::string two = Msg('Z', "I") + Msg('C', "SELECT 1\0"s);
  // The first message is 6 bytes long, so cuts 0 to 5 all leave it incomplete. That is a success
  // holding no message, distinct from an error: the caller has to read more.
  for (std::size_t cut = 0; cut < 6; ++cut) {
    auto r = ParseMessage(std::string_view(two).substr(0, cut));
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(r->has_value()) << "cut at " << cut;
  }
  auto r = ParseMessage(two);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->message.type, 'Z');
  EXPECT_EQ((*r)->message.body, "I");
  // The size covers type, length and body, so it serves as the offset of the next message below.
  EXPECT_EQ((*r)->size, 6u);
  auto next = ParseMessage(std::string_view(two).substr((*r)->size));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->message.type, 'C');
}

TEST(Framing, ParseMessageRejectsBadLengths) {
  // Each input is just the five header bytes. A bad length must fail at once and not be taken for
  // a message that still needs more input.
  const std::string bad[] = {
      "Z\x00\x00\x00\x03"s,          // shorter than the length field itself
      "Z\x00\x00\x00\x00"s,
      "D\xff\xff\xff\xff"s,          // negative as a signed length
      "D\x40\x00\x00\x01"s,          // beyond the largest accepted message
  };
  for (const std::string& in : bad) {
    auto r = ParseMessage(in);
    ASSERT_FALSE(r) << testing::PrintToString(in);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(r.error().message.rfind("pg: ", 0), 0u) << r.error().message;
  }
}

TEST(Decoding, WellFormedBodies) {
  // The decoded views point into the bodies, which must outlive them.
  const std::string md5 = "\x00\x00\x00\x05salt"s;
  auto auth = ParseAuthentication(md5);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->code, 5);
  EXPECT_EQ(auth->data, "salt");
  // This body is a temporary that is gone after the statement, so the test checks the numeric code
  // and leaves the data view alone.
  auto scram = ParseAuthentication("\x00\x00\x00\x0aSCRAM-SHA-256\0\0"s);
  ASSERT_TRUE(scram);
  EXPECT_EQ(scram->code, 10);

  const std::string param = "client_encoding\0UTF8\0"s;
  auto ps = ParseParameterStatus(param);
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->name, "client_encoding");
  EXPECT_EQ(ps->value, "UTF8");

  // Two columns, "id" and "name", with their 18 bytes of type information each.
  std::string meta(18, '\x01');
  auto names = ParseRowDescription("\x00\x02"s + "id\0"s + meta + "name\0"s + meta);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"id", "name"}));

  std::vector<std::optional<std::string_view>> values;
  // Three columns: length 2 with "ab", length -1 for NULL, and length 0 for an empty string, which
  // must stay distinct from NULL. The literal is split before "ab" because a and b are hex digits
  // and would extend the \x02 escape.
  const std::string row = "\x00\x03\x00\x00\x00\x02" "ab\xff\xff\xff\xff\x00\x00\x00\x00"s;
  ASSERT_TRUE(ParseDataRow(row, values));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "ab");
  EXPECT_EQ(values[1], std::nullopt);
  EXPECT_EQ(values[2], "");

  // Each field is a letter, its text and a NUL; one more NUL ends the list. The constraint comes
  // from field n, and the D field before it must not disturb the others.
  auto e = ParseErrorResponse("SERROR\0VERROR\0C23505\0Mduplicate key\0Dx\0nusers_pkey\0\0"s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->severity, "ERROR");
  EXPECT_EQ(e->code, "23505");
  EXPECT_EQ(e->message, "duplicate key");
  EXPECT_EQ(e->constraint, "users_pkey");

  auto z = ParseReadyForQuery("T");
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 'T');
}

TEST(Decoding, CommandCompleteRowCount) {
  struct Case {
    std::string tag;
    std::int64_t rows;
  };
  // The count is the last number of the tag, so "INSERT 0 1" gives 1, and a tag without a number
  // gives 0. 12345678901 does not fit in 32 bits.
  const Case cases[] = {
      {"SELECT 2", 2}, {"INSERT 0 1", 1}, {"SELECT 0", 0}, {"UPDATE 12345678901", 12345678901},
      {"CREATE TABLE", 0}, {"BEGIN", 0},
  };
  for (const Case& c : cases) {
    auto rows = ParseCommandComplete(c.tag + '\0');
    ASSERT_TRUE(rows) << c.tag;
    EXPECT_EQ(*rows, c.rows) << c.tag;
  }
}

TEST(Decoding, MalformedBodiesFailCleanly) {
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, which is why the row cases
    // decode into a global instead of a local.
    bool (*parse)(const std::string&);
    std::string body;
  };
  // Counts and lengths must agree with the body exactly, so both missing and leftover bytes fail.
  // One row value claims 9 bytes where 3 follow; another has length -2, which is refused although
  // -1 means NULL.
  const Case cases[] = {
      {"auth code cut", [](const std::string& b) { return !!ParseAuthentication(b); }, "\x00\x00"s},
      {"md5 salt short", [](const std::string& b) { return !!ParseAuthentication(b); },
       "\x00\x00\x00\x05sa"s},
      {"auth ok with extra bytes", [](const std::string& b) { return !!ParseAuthentication(b); },
       "\x00\x00\x00\x00x"s},
      {"parameter without NUL", [](const std::string& b) { return !!ParseParameterStatus(b); },
       "client_encoding\0UTF8"s},
      {"parameter trailing", [](const std::string& b) { return !!ParseParameterStatus(b); },
       "a\0b\0c"s},
      {"description count beyond columns",
       [](const std::string& b) { return !!ParseRowDescription(b); }, "\x00\x02id\0"s + std::string(18, 'x')},
      {"description negative count", [](const std::string& b) { return !!ParseRowDescription(b); },
       "\xff\xff"s},
      {"row value longer than body", [](const std::string& b) { return !!ParseDataRow(b, gValues); },
       "\x00\x01\x00\x00\x00\x09" "abc"s},
      {"row negative length", [](const std::string& b) { return !!ParseDataRow(b, gValues); },
       "\x00\x01\xff\xff\xff\xfe"s},
      {"row trailing bytes", [](const std::string& b) { return !!ParseDataRow(b, gValues); },
       "\x00\x00zz"s},
      {"tag without NUL", [](const std::string& b) { return !!ParseCommandComplete(b); }, "SELECT 1"s},
      {"error without terminator", [](const std::string& b) { return !!ParseErrorResponse(b); },
       "SERROR\0"s},
      {"error field cut", [](const std::string& b) { return !!ParseErrorResponse(b); }, "SERR"s},
      {"ready empty", [](const std::string& b) { return !!ParseReadyForQuery(b); }, ""s},
      {"ready unknown status", [](const std::string& b) { return !!ParseReadyForQuery(b); }, "Q"s},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.parse(c.body)) << c.name;
}

TEST(Md5Password, MatchesTheServersStoredForm) {
  // Computed apart from this code (Python's hashlib): user "tallywise", password "secret",
  // salt 01 02 03 04.
  EXPECT_EQ(Md5Password("tallywise", "secret", "\x01\x02\x03\x04"s),
            "md57b02b1ff82c02c70a12d4aa26d459dab");
}

TEST(Quoting, BytesAndStrings) {
  struct Case {
    unsigned char c;
    const char* quoted;
  };
  // Bytes are treated as code points: 0xe9 is printable and comes out as its two UTF-8 bytes,
  // while the control character 0x85 is escaped.
  const Case cases[] = {{'R', "'R'"}, {0, "'\\x00'"}, {'\n', "'\\n'"}, {'\'', "'\\''"},
                        {'\\', "'\\\\'"}, {0x85, "'\\u0085'"}, {0xe9, "'\xc3\xa9'"}};
  for (const Case& c : cases) EXPECT_EQ(QuoteByte(c.c), c.quoted) << int(c.c);
  EXPECT_EQ(QuoteString("127.0.0.1:5432"), "\"127.0.0.1:5432\"");
  EXPECT_EQ(QuoteString("a\"b\\c\x01"), "\"a\\\"b\\\\c\\x01\"");
}

}  // namespace
