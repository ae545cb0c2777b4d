// Bound statements: the bytes sent, the replies read and the statement cache, over a scripted
// transport; then parameters, the cache, retried and rolled-back transactions on a real server.
#include "pgwire/conn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pgwire/db.hpp"
#include "pgwire/rows.hpp"
#include "pgwire/statementcache.hpp"
#include "pgwire/testcluster.hpp"
#include "pgwire/transaction.hpp"

namespace {

using namespace tallywise::pgwire;
using namespace std::string_literals;
using tallywise::ErrorKind;
using tallywise::Fail;
using tallywise::Status;

// Most significant byte first, as the protocol wants: 5 becomes 00 00 00 05. The cast to unsigned
// keeps the shifts free of sign questions, so -1 becomes FF FF FF FF, the length that DataRow uses
// for NULL.
std::string Int32(std::int32_t v) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> shift));
  return out;
}
// The length field counts its own four bytes but not the type byte: an empty body is sent with
// length 4, a six-byte body with 10.
std::string Msg(char type, const std::string& body) { return type + Int32(static_cast<std::int32_t>(body.size() + 4)) + body; }
std::string Ready(char status = 'I') { return Msg('Z', std::string(1, status)); }
std::string Complete(const std::string& tag) { return Msg('C', tag + '\0'); }
// Each field is a type byte and a NUL-terminated text, and one more NUL ends the list. The literal
// needs the s suffix because a plain C string would stop at its first NUL. Conn::serverFailure
// reads severity from V before S; "ERROR" there keeps the failure short of fatal.
std::string ServerErr(const std::string& code, const std::string& msg) {
  return Msg('E', "SERROR\0VERROR\0C"s + code + '\0' + "M" + msg + '\0' + '\0');
}
// The body starts with a two-byte column count. After each name and its NUL come 18 bytes of fixed
// column data (table, type, size, format), left zero here. The high count byte is fixed at zero,
// so this serves small column lists only.
std::string Describe(std::initializer_list<std::string> names) {
  std::string body{'\0', static_cast<char>(names.size())};
  for (const auto& n : names) body += n + '\0' + std::string(18, '\0');
  return Msg('T', body);
}
// Each value is a four-byte length followed by its bytes. NULL is length -1 with no bytes, while
// an empty text is length 0, so the two stay distinct on the wire.
std::string DataRow(std::initializer_list<std::optional<std::string>> values) {
  std::string body{'\0', static_cast<char>(values.size())};
  for (const auto& v : values) body += v ? Int32(static_cast<std::int32_t>(v->size())) + *v : Int32(-1);
  return Msg('D', body);
}
const std::string kParseComplete = Msg('1', "");
const std::string kBindComplete = Msg('2', "");
const std::string kCloseComplete = Msg('3', "");
const std::string kNoData = Msg('n', "");

// ScriptedTransport plays the server: Read hands out `replies` (what the server would send,
// all of it queued up front) and Write keeps everything the client sent. An exhausted script
// reads as a closed connection.
class ScriptedTransport final : public Transport {
 public:
  // `sent` is borrowed and must outlive the transport; the tests declare the string before the
  // connection so that it is destroyed after it.
  ScriptedTransport(std::string replies, std::string* sent) : replies_(std::move(replies)), sent_(sent) {}
  // Hands out at most `size` bytes regardless of message borders, so one read may carry replies to
  // statements not yet sent. Conn keeps those in its receive buffer, and each Receive stops at its
  // own ReadyForQuery. At the end of the script n is 0, which Conn::next reports as a closed
  // connection.
  tallywise::Result<std::size_t> Read(char* data, std::size_t size) override {
    std::size_t n = std::min(size, replies_.size() - at_);
    std::memcpy(data, replies_.data() + at_, n);
    at_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    sent_->append(data);
    return {};
  }
  // True while script is left, which lets Conn::ReplyArrives answer without polling the
  // descriptor, of which there is none here.
  bool Buffered() const override { return at_ < replies_.size(); }
  bool Encrypted() const override { return false; }
  int Fd() const override { return -1; }
  void Goodbye() override {}

 private:
  std::string replies_;
  std::size_t at_ = 0;
  std::string* sent_;
};

// Authentication code 0 means accepted at once, so no password is exchanged. The two parameters
// are the ones Conn::usable demands before a simple query; bound statements look at
// client_encoding alone. Ready ends the start-up loop.
const std::string kStarted = Msg('R', Int32(0)) + Msg('S', "client_encoding\0UTF8\0"s) +
                             Msg('S', "standard_conforming_strings\0on\0"s) + Ready();

// Started is a connection over a script that begins with a successful start-up; `sent` gets
// what the client writes after it.
std::unique_ptr<Conn> Started(const std::string& replies, std::string& sent,
                              const std::string& startup = kStarted) {
  auto conn = Conn::Over(std::make_unique<ScriptedTransport>(startup + replies, &sent),
                         "db.test:5432", std::chrono::seconds(1));
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns one.
  EXPECT_TRUE(conn->Startup(MakeSettings("db.test:5432", "ada", "pw", "tw")));
  // Drops the startup message, so that `sent` begins with the first statement's bytes.
  sent.clear();
  return conn;
}

// Framed renders client bytes as one line per message: the type byte and the body's length.
std::string Framed(std::string_view bytes) {
  std::string out;
  while (bytes.size() >= 5) {
    // n includes the four length bytes: the body is n - 4 long and the whole message 1 + n. Sync,
    // sent as S 00 00 00 04, is rendered "S0 ". The unsigned char casts keep bytes above 0x7F from
    // being sign-extended.
    auto n = static_cast<std::size_t>(static_cast<unsigned char>(bytes[1]) << 24 | static_cast<unsigned char>(bytes[2]) << 16 |
                                      static_cast<unsigned char>(bytes[3]) << 8 | static_cast<unsigned char>(bytes[4]));
    out += fmt::format("{}{} ", bytes[0], n - 4);
    bytes.remove_prefix(1 + n);
  }
  return out + (bytes.empty() ? "" : "+rest");
}

TEST(Bound, FirstRunPreparesLaterRunsOnlyBind) {
  const std::string reply = Describe({"name"}) + DataRow({"Home"}) + Complete("SELECT 1") + Ready();
  std::string sent;
  // The second reply has no ParseComplete. Conn::Receive breaks the connection on one it did not
  // ask for, so the script itself depends on the second run being a cache hit.
  auto conn = Started(kParseComplete + kBindComplete + reply + kBindComplete + reply, sent);
  const std::string sql = "SELECT name FROM budgets WHERE id = $1";
  Rows rows;
  const Params params{"b1"};
  ASSERT_TRUE(conn->Execute(sql, params, &rows));
  // The expected bytes come from the same writers that Conn uses, so this comparison checks the
  // choice and order of messages and the name tw1, not the encoding of each message.
  Buffer want;
  WriteParse("tw1", sql, want);
  WriteBind("", "tw1", params, want);
  WriteDescribePortal("", want);
  WriteExecute("", want);
  WriteSync(want);
  EXPECT_EQ(sent, want);
  EXPECT_EQ(conn->PreparedStatements(), 1u);

  sent.clear();
  ASSERT_TRUE(conn->Execute(sql, params, &rows));
  // B17 is the empty portal name (1), "tw1" with its NUL (4), no parameter formats (2), one
  // parameter (2), its length (4), "b1" (2) and no result formats (2). D2 is the kind byte plus
  // the empty name, E5 the empty name plus a four-byte row limit.
  EXPECT_EQ(Framed(sent), "B17 D2 E5 S0 ") << "a cache hit sends no Parse";
  // Two rows because the same sink took both runs: the second run's row is appended to the
  // first's.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Text(0), "Home");
  EXPECT_FALSE(conn->Broken());
}

// The dividing line for `cached` is ParseComplete: Conn::Receive adds the statement to the cache
// on that message, so an error before it leaves nothing prepared and an error after it does not
// undo it. `broken` follows another rule: a server error read through to Ready leaves the
// connection usable, a malformed or cut-off reply does not.
TEST(Bound, RepliesAndTheirOutcome) {
  struct Case {
    const char* name;
    std::string reply;       // to the first run of a statement
    // The row count comes from the last number of the command tag: "INSERT 0 1" gives rows=1.
    std::string result;      // "rows=N" or the error text
    // Empty when the client itself found the failure; the loop also derives the expected ErrorKind
    // from that.
    std::string sqlstate;
    bool broken;
    bool cached;             // the statement counts as prepared afterwards
  };
  const Case cases[] = {
      {"insert without rows", kParseComplete + kBindComplete + kNoData + Complete("INSERT 0 1") + Ready(),
       "rows=1", "", false, true},
      {"error at parse: nothing prepared", ServerErr("42601", "syntax error") + Ready(),
       "ERROR #42601 syntax error (addr=\"db.test:5432\")", "42601", false, false},
      {"error at bind: prepared all the same",
       kParseComplete + ServerErr("22P02", "invalid input syntax for type bigint") + Ready(),
       "ERROR #22P02 invalid input syntax for type bigint (addr=\"db.test:5432\")", "22P02", false, true},
      {"error while executing, after rows",
       kParseComplete + kBindComplete + Describe({"n"}) + DataRow({"1"}) + ServerErr("22012", "division by zero") + Ready(),
       "ERROR #22012 division by zero (addr=\"db.test:5432\")", "22012", false, true},
      {"parameter description accepted",
       kParseComplete + Msg('t', "\x00\x01\x00\x00\x00\x19"s) + kBindComplete + kNoData + Complete("UPDATE 2") + Ready(),
       "rows=2", "", false, true},
      {"portal suspended is an error", kParseComplete + kBindComplete + kNoData + Msg('s', "") + Ready(),
       "pg: the portal was suspended", "", false, true},
      {"bind complete with a body", kParseComplete + Msg('2', "x"),
       "pg: extended protocol reply has 1 unexpected trailing bytes", "", true, true},
      {"closed mid-reply", kParseComplete + kBindComplete,
       "pg: server db.test:5432 closed the connection", "", true, true},
  };
  for (const Case& c : cases) {
    std::string sent;
    auto conn = Started(c.reply, sent);
    // With a null sink the rows are still parsed and checked, but not stored.
    auto rows = conn->Execute("SELECT $1::bigint", {{"7"}}, nullptr);
    EXPECT_EQ(rows ? fmt::format("rows={}", *rows) : rows.error().message, c.result) << c.name;
    if (!rows) {
      EXPECT_EQ(rows.error().sqlstate, c.sqlstate) << c.name;
      EXPECT_EQ(rows.error().kind, c.sqlstate.empty() ? ErrorKind::kOther : ErrorKind::kServer) << c.name;
    }
    EXPECT_EQ(conn->Broken(), c.broken) << c.name;
    EXPECT_EQ(conn->PreparedStatements(), c.cached ? 1u : 0u) << c.name;
  }
}

TEST(Bound, ExtendedRepliesToASimpleQueryBreakTheConnection) {
  // Conn::Send resets the bound state, so Receive sees that no extended statement is active and
  // rejects these types. The connection breaks because the end of the reply can no longer be
  // located.
  for (const std::string& stray : {kParseComplete, kBindComplete, kNoData, Msg('s', "")}) {
    std::string sent;
    auto conn = Started(stray + Complete("SELECT 0") + Ready(), sent);
    auto rows = conn->Query("SELECT 1", nullptr);
    ASSERT_FALSE(rows) << stray[0];
    EXPECT_EQ(rows.error().message, fmt::format("pg: unexpected message type 0x{:02x}", stray[0]));
    EXPECT_TRUE(conn->Broken());
  }
}

TEST(Bound, StatementWhosePlanNoLongerFitsIsPreparedAgain) {
  // The table changed its columns: the server refuses the prepared statement once; it is then
  // closed and parsed afresh.
  const std::string ok = kBindComplete + kNoData + Complete("SELECT 0") + Ready();
  std::string sent;
  // `ok` begins at BindComplete, so it fits a cache hit as it stands and a fresh statement once
  // ParseComplete precedes it. The script covers three runs: prepare, refusal, then close and
  // prepare again.
  auto conn = Started(kParseComplete + ok +
                          ServerErr("0A000", "cached plan must not change result type") + Ready() +
                          kCloseComplete + kParseComplete + ok,
                      sent);
  const std::string sql = "SELECT * FROM budgets";
  ASSERT_TRUE(conn->Execute(sql, {}, nullptr));
  // The refusal is returned to the caller and not retried within Execute; only the next run
  // prepares afresh.
  auto refused = conn->Execute(sql, {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate, "0A000");
  // The client's entry goes as soon as the error is read. The Close for the server's copy waits in
  // closing_ until the next SendBound, which is why it leads the messages below.
  EXPECT_EQ(conn->PreparedStatements(), 0u);
  sent.clear();
  ASSERT_TRUE(conn->Execute(sql, {}, nullptr));
  // C5 is the kind byte plus "tw1" and its NUL. P28 is "tw2" with NUL (4), the 21-character text
  // with NUL (22) and a zero count of parameter types (2). B11 is the 17-byte Bind seen earlier
  // without its six bytes of parameter.
  EXPECT_EQ(Framed(sent), "C5 P28 B11 D2 E5 S0 ") << "close tw1, parse tw2";
  EXPECT_NE(sent.find("tw2"), std::string::npos);
}

TEST(Bound, FullCacheClosesTheLeastRecentlyUsed) {
  const std::string first = kParseComplete + kBindComplete + kNoData + Complete("SELECT 0") + Ready();
  std::string script;
  for (std::size_t i = 0; i < kStatementCacheSize; ++i) script += first;
  script += kBindComplete + kNoData + Complete("SELECT 0") + Ready();  // statement 0 again
  script += kCloseComplete + first;                                   // one more: evicts 1
  std::string sent;
  auto conn = Started(script, sent);
  // Names are numbered from 1, so "SELECT i" becomes tw(i+1), and this loop fills the cache
  // exactly without evicting.
  for (std::size_t i = 0; i < kStatementCacheSize; ++i) {
    ASSERT_TRUE(conn->Execute(fmt::format("SELECT {}", i), {}, nullptr)) << i;
  }
  // A hit moves statement 0 to the recent end, which leaves "SELECT 1" as the oldest. Without this
  // run tw1 would be the one closed.
  ASSERT_TRUE(conn->Execute("SELECT 0", {}, nullptr));
  sent.clear();
  ASSERT_TRUE(conn->Execute("SELECT new", {}, nullptr));
  Buffer close;
  WriteCloseStatement("tw2", close);  // "SELECT 1", used least recently
  // The Close travels at the front of the same batch as the new Parse, so an eviction costs no
  // round trip of its own.
  EXPECT_EQ(sent.substr(0, close.size()), close);
  EXPECT_EQ(conn->PreparedStatements(), kStatementCacheSize);
}

TEST(Bound, RefusedBeforeSending) {
  std::string sent;
  // The empty script would read as a closed connection, so a statement that slipped past the
  // checks would fail with a different message.
  auto conn = Started("", sent);
  // The s suffix keeps the NUL inside the string. In a Parse message the text is NUL-terminated,
  // so an embedded one would cut the statement short.
  auto nul = conn->Execute("SELECT '\0'"s, {}, nullptr);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "pg: the statement contains a NUL byte");
  // Parentheses, not braces: this makes 65536 copies of one value, one more than the 16-bit
  // parameter count of Bind can express.
  const Params many(kMaxParameters + 1, Param("x"));
  auto tooMany = conn->Execute("SELECT 1", many, nullptr);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "pg: 65536 parameters; a statement takes at most 65535");
  EXPECT_EQ(sent, "");
  // The checks in SendBound come before awaitingReply_ is set, so a refused statement leaves the
  // connection ready for another.
  EXPECT_FALSE(conn->AwaitingReply());

  // Literal quoting does not matter to bound values, the client encoding does.
  auto latin = Started("", sent, Msg('R', Int32(0)) + Msg('S', "client_encoding\0LATIN1\0"s) + Ready());
  auto refused = latin->Execute("SELECT $1", {{"Zürich"}}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "pg: refusing to send statements: the server reports client_encoding=\"LATIN1\", bound "
            "text values need \"UTF8\" or \"SQL_ASCII\"");
  auto noQuoting = Started(kParseComplete + kBindComplete + kNoData + Complete("SELECT 0") + Ready(), sent,
                           Msg('R', Int32(0)) + Msg('S', "client_encoding\0UTF8\0"s) + Ready());
  // The start-up above never reports standard_conforming_strings. Conn::Query would refuse on
  // that, Execute does not.
  EXPECT_TRUE(noQuoting->Execute("SELECT $1", {{"x"}}, nullptr));
  EXPECT_EQ(sent.substr(0, 1), "P");
}

TEST(StatementCache, FindAddEvictForget) {
  StatementCache cache(2);
  EXPECT_EQ(cache.Find("a"), nullptr);
  // Below capacity nothing has to go, and there is no name to close.
  EXPECT_EQ(cache.MakeRoom(), std::nullopt);
  cache.Add("a", cache.NextName());
  cache.Add("b", cache.NextName());
  ASSERT_NE(cache.Find("a"), nullptr);  // a is now the most recent
  EXPECT_EQ(*cache.Find("a"), "tw1");
  // MakeRoom drops the entry and returns its name, so that the caller can close the server's copy.
  EXPECT_EQ(cache.MakeRoom(), "tw2");  // b goes
  cache.Add("c", cache.NextName());
  EXPECT_EQ(*cache.Find("c"), "tw3") << "names are never reused";
  // Forget takes the server-side name, whereas Find takes the statement's text.
  cache.Forget("tw1");
  EXPECT_EQ(cache.Find("a"), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(Rows, TypedAccessors) {
  Rows rows;
  const std::string names[] = {"n", "flag", "text", "empty"};
  ASSERT_TRUE(rows.Columns(names));
  // The first value is the lowest 64-bit integer, which a parser that reads the digits first and
  // negates afterwards would overflow on.
  const std::optional<std::string_view> first[] = {"-9223372036854775808", "t", "é", std::nullopt};
  const std::optional<std::string_view> second[] = {"12x", "yes", std::nullopt, ""};
  ASSERT_TRUE(rows.Row(first));
  ASSERT_TRUE(rows.Row(second));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].Int64(0), INT64_MIN);
  EXPECT_EQ(*rows[0].Bool(1), true);
  EXPECT_EQ(rows[0].Text(2), "é");
  EXPECT_TRUE(rows[0].IsNull(3));
  // Text gives "" for NULL as well as for an empty text; IsNull tells them apart.
  EXPECT_EQ(rows[0].Text(3), "");
  // Two layers: the outer result says whether the value could be read, the inner optional is empty
  // for NULL.
  EXPECT_EQ(*rows[0].OptionalInt64(3), std::nullopt);
  EXPECT_EQ(rows[1].Int64(0).error().message, "pg: column \"n\" is not an integer: \"12x\"");
  EXPECT_EQ(rows[1].Bool(1).error().message, "pg: column \"flag\" is not a boolean: \"yes\"");
  EXPECT_EQ(rows[0].Int64(3).error().message, "pg: column \"empty\" is NULL");
  EXPECT_FALSE(rows[1].Int64(3)) << "the empty text is no number";
  const std::optional<std::string_view> shortRow[] = {"1"};
  // One value against four columns is refused, so that a row cannot shift values into the wrong
  // columns.
  EXPECT_FALSE(rows.Row(shortRow));
}

// --- against a real server -------------------------------------------------------------------

// Each test works in a table of its own: tests of several processes share the database.
class BoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CLUSTER(cluster);
    db = Connect(cluster.address, "tallywise", cluster.appPassword, "tallywise");
    std::random_device device;
    table = fmt::format("bound_test_{:08x}", device());
    ASSERT_TRUE(db->Exec(fmt::format("CREATE TABLE {} (id bigint PRIMARY KEY, v text)", table), nullptr));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, so `db` may be null here. A failed
    // drop is ignored because it says nothing about the test.
    if (db && !table.empty()) (void)db->Exec(fmt::format("DROP TABLE IF EXISTS {}", table), nullptr);
  }
  std::int64_t Count() {
    Rows rows;
    EXPECT_TRUE(db->ExecuteOne(fmt::format("SELECT count(*) FROM {}", table), {}, &rows));
    // -1 stands for a missing row: no expected count equals it, and rows[0] is not touched when
    // there is none.
    return rows.empty() ? -1 : *rows[0].Int64(0);
  }

  std::unique_ptr<DB> db;
  std::string table;
};

TEST_F(BoundServerTest, ValuesTravelApartFromTheText) {
  struct Case {
    const char* name;
    Param value;
  };
  const Case cases[] = {
      {"quotes and a statement", Param("O'Brien'); DROP TABLE x; --")},
      {"backslashes", Param(R"(C:\new\table \' \\)")},
      {"non-ASCII", Param("Zürich – 東京 – 🙂")},
      {"empty", Param("")},
      {"NULL", Param(std::nullopt)},
      {"dollar quotes", Param("$$ $1 $$")},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    ASSERT_TRUE(db->ExecuteOne(fmt::format("INSERT INTO {} (id, v) VALUES ($1, $2)", table),
                               {id, c.value}, nullptr)) << c.name;
    Rows rows;
    ASSERT_TRUE(db->ExecuteOne(fmt::format("SELECT v, v IS NULL FROM {} WHERE id = $1", table),
                               {id}, &rows)) << c.name;
    // Compares optionals, so NULL coming back as an empty text, or the reverse, would fail here.
    EXPECT_EQ(rows[0].Value(0), c.value.Value()) << c.name;
    // Asks the server for its own view, so a NULL mistake made alike when sending and reading
    // would still show.
    EXPECT_EQ(*rows[0].Bool(1), !c.value.Value()) << c.name;
  }
  EXPECT_EQ(Count(), id);
}

TEST_F(BoundServerTest, ServerErrorsKeepTheirCodeAndTheConnection) {
  REQUIRE_CLUSTER(cluster);
  // A pool of one sends every statement below over the same connection, so an error that spoiled
  // it would show in the cases after it.
  DB one(MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise"),
         PoolOptions{.size = 1});
  const std::string insert = fmt::format("INSERT INTO {} (id, v) VALUES ($1, $2)", table);
  ASSERT_TRUE(one.Execute(insert, {1, "a"}, nullptr));
  struct Case {
    const char* name;
    std::string sql;
    Params params;
    const char* sqlstate;
  };
  // The cases fail at different steps: the syntax error at Parse, the non-number and the missing
  // value at Bind, the duplicate key at Execute, against the row inserted above.
  const Case cases[] = {
      {"duplicate key", insert, {1, "b"}, "23505"},
      {"not a number", insert, {"one", "b"}, "22P02"},
      {"too few values", insert, {2}, "08P01"},
      {"syntax", "SELEC $1", {1}, "42601"},
  };
  for (const Case& c : cases) {
    auto r = one.Execute(c.sql, c.params, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().sqlstate, c.sqlstate) << c.name << ": " << r.error().message;
  }
  // The one connection is still good, and every text ran prepared.
  Rows rows;
  ASSERT_TRUE(one.ExecuteOne("SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'tw%'", {}, &rows));
  EXPECT_GE(*rows[0].Int64(0), 1);
}

TEST_F(BoundServerTest, EveryThreadGetsItsOwnValuesBackThroughTheQueue) {
  // One connection for eight threads: most statements are sent by the thread that gives the
  // connection back, with the waiting thread's values, and its reply handed over.
  REQUIRE_CLUSTER(cluster);
  DB one(MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise"),
         PoolOptions{.size = 1});
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the threads run; the rest is captured by
    // reference and lives until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Unique to thread and round, e.g. "3-17", which must return as "3-17!". A reply handed to
        // the wrong thread therefore cannot match by chance.
        const std::string mine = fmt::format("{}-{}", t, i);
        Rows rows;
        auto r = one.ExecuteOne("SELECT $1::text || '!'", {mine}, &rows);
        if (!r) {
          ++failed;
        } else if (rows[0].Text(0) != mine + "!") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(BoundServerTest, EachTextIsPreparedOncePerConnection) {
  REQUIRE_CLUSTER(cluster);
  // A bare connection rather than a pool: pg_prepared_statements lists the current session's
  // statements only. Open just connects; the Startup below logs in.
  auto conn = Conn::Open(MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise"),
                         std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Startup(MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise")));
  const std::string select = fmt::format("SELECT v FROM {} WHERE id = $1", table);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*conn)->Execute(select, {{i}}, nullptr));
  Rows prepared;
  ASSERT_TRUE((*conn)->Execute("SELECT statement FROM pg_prepared_statements ORDER BY name", {}, &prepared));
  // The query lists itself because its Parse is handled before its Execute. As tw2 it sorts after
  // the select, tw1, which has one entry despite three runs.
  ASSERT_EQ(prepared.size(), 2u) << "the select and this statement itself";
  EXPECT_EQ(prepared[0].Text(0), select);
}

TEST_F(BoundServerTest, FailedTransactionLeavesNothing) {
  REQUIRE_CLUSTER(cluster);
  // One connection: the statements prepared inside the rolled-back transaction stay prepared
  // (a rollback does not undo a Parse) and serve the next run.
  DB one(MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise"),
         PoolOptions{.size = 1});
  const std::string insert = fmt::format("INSERT INTO {} (id, v) VALUES ($1, $2)", table);
  auto done = one.InTransaction([&](Tx& tx) -> Status {
    if (auto r = tx.Execute(insert, {1, "kept?"}, nullptr); !r) return Fail(r.error());
    // Same primary key as the row above, so the server aborts the transaction, and the returned
    // failure makes InTransaction roll back.
    if (auto r = tx.Execute(insert, {1, "duplicate"}, nullptr); !r) return Fail(r.error());
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().sqlstate, "23505");
  // Count goes through `db`, another connection, so it sees committed rows only.
  EXPECT_EQ(Count(), 0);
  // Id 1 is free again, and the insert shows that the single connection was not left inside the
  // failed transaction.
  ASSERT_TRUE(one.ExecuteOne(insert, {1, "after"}, nullptr));
  EXPECT_EQ(Count(), 1);
}

TEST_F(BoundServerTest, SerializationFailureIsRetriedWhole) {
  // Two SERIALIZABLE transactions each read the whole table and then add a row: whichever runs
  // second in the server's order is aborted with 40001 and runs again, seeing the other's row.
  // On their first run both read before either writes, so the conflict is certain.
  std::barrier bothRead(2);
  std::atomic<int> runs{0};
  auto body = [&](std::int64_t id) {
    // `id` is copied since body's parameter is gone once it returns; the barrier and the counter
    // are shared by reference. `first` belongs to each callable and must survive between attempts,
    // hence mutable.
    return [&, id, first = true](Tx& tx) mutable -> Status {
      ++runs;
      Rows seen;
      if (auto r = tx.Execute(fmt::format("SELECT count(*) FROM {}", table), {}, &seen); !r) {
        return Fail(r.error());
      }
      // A retry must not wait: the other thread has already passed the barrier and will not arrive
      // again, so it would block for good.
      if (first) {
        first = false;
        bothRead.arrive_and_wait();
      }
      // Stores the count this attempt saw, so the table itself records the order: "0" for the
      // transaction that came first, "1" for the one that saw its row.
      auto r = tx.Execute(fmt::format("INSERT INTO {} (id, v) VALUES ($1, $2)", table),
                          {id, seen[0].Text(0)}, nullptr);
      if (!r) return Fail(r.error());
      return {};
    };
  };
  Status a, b;
  // Both transactions are open at once when they meet at the barrier, so the pool behind `db` has
  // to supply two connections.
  std::thread ta([&] { a = db->InTransaction(body(1), {.isolation = Isolation::kSerializable}); });
  std::thread tb([&] { b = db->InTransaction(body(2), {.isolation = Isolation::kSerializable}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  // One ran again; a retry that began before the other committed may itself be aborted once more.
  EXPECT_GE(runs.load(), 3);
  Rows values;
  ASSERT_TRUE(db->Execute(fmt::format("SELECT v FROM {} ORDER BY v", table), {}, &values));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].Text(0), "0");
  EXPECT_EQ(values[1].Text(0), "1") << "the retried run saw the other's row";

  // Without retries the failure reaches the caller, with its code.
  std::barrier again(2);
  auto once = [&](std::int64_t id) {
    // No `first` flag here: with a single attempt each body runs once, so both threads arrive at
    // the barrier exactly once.
    return [&, id](Tx& tx) -> Status {
      Rows seen;
      if (auto r = tx.Execute(fmt::format("SELECT count(*) FROM {}", table), {}, &seen); !r) return Fail(r.error());
      again.arrive_and_wait();
      if (auto r = tx.Execute(fmt::format("INSERT INTO {} (id, v) VALUES ($1, 'x')", table), {id}, nullptr); !r) {
        return Fail(r.error());
      }
      return {};
    };
  };
  const TransactionOptions single{.isolation = Isolation::kSerializable, .attempts = 1};
  // Ids 3 and 4 are unused so far, which leaves the serialization conflict, not a duplicate key,
  // as the expected failure.
  std::thread tc([&] { a = db->InTransaction(once(3), single); });
  std::thread td([&] { b = db->InTransaction(once(4), single); });
  tc.join();
  td.join();
  ASSERT_NE(a.has_value(), b.has_value()) << "exactly one commits";
  const auto& failed = a ? b.error() : a.error();
  EXPECT_EQ(failed.sqlstate, "40001") << failed.message;
  // Two rows from the retried pair and one from the transaction that committed here.
  EXPECT_EQ(Count(), 3);
}

TEST_F(BoundServerTest, IsolationLevelIsTheOneAsked) {
  struct Case {
    Isolation isolation;
    const char* shown;
  };
  for (const Case& c : {Case{Isolation::kReadCommitted, "read committed"},
                        Case{Isolation::kRepeatableRead, "repeatable read"},
                        Case{Isolation::kSerializable, "serializable"}}) {
    std::string level;
    auto done = db->InTransaction([&](Tx& tx) -> Status {
      Rows rows;
      // Asked inside the transaction, since the level applies to that transaction and not to the
      // session.
      if (auto r = tx.ExecuteOne("SELECT current_setting('transaction_isolation')", {}, &rows); !r) return r;
      level = rows[0].Text(0);
      return {};
    }, {.isolation = c.isolation});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(level, c.shown);
  }
}

}  // namespace
