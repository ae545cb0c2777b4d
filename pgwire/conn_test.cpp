/*
 * Runs a connection's start-up, statements and pool handling against three kinds of peer: a
 * scripted FakeServer on loopback, hand-written listeners, and a real PostgreSQL cluster. Small
 * builders compose protocol messages as strings, and a FakeServer thread plays them back at fixed
 * points, so a table can pair a reply with the exact error text, sink output and connection flags
 * it must lead to. Sinks either record rows or drop them. A FakeServer has to outlive its clients,
 * because its thread ends only once they have closed; tests therefore declare the server before
 * the connection.
 */
#include "pgwire/conn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "pgwire/db.hpp"
#include "pgwire/testcluster.hpp"

namespace {

using namespace tallywise::pgwire;
using namespace std::string_literals;
using tallywise::ErrorKind;
using tallywise::pgwire::testing::Role;

// The length field counts its own four bytes but not the type byte, hence size() + 4: Msg('Z',
// "I") gives 'Z', 00 00 00 05, 'I'. The shifts put the high byte first, since the protocol's
// integers are big-endian. The body is not checked, so a test can wrap a malformed one in a
// correct frame.
std::string Msg(char type, const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size() + 4);
  std::string out(1, type);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(n >> shift));
  return out + body;
}
// Negative values come out in two's complement: Int32(-1) is FF FF FF FF, the length that marks
// NULL in a DataRow.
std::string Int32(std::int32_t v) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> shift));
  return out;
}
// Authentication messages share the type 'R' and differ in the code that opens the body. `rest` is
// what follows that code: the salt for 5, the mechanism list for 10, SCRAM text for 11 and 12.
std::string Auth(std::int32_t code, const std::string& rest = "") { return Msg('R', Int32(code) + rest); }
std::string Param(const std::string& k, const std::string& v) { return Msg('S', k + '\0' + v + '\0'); }
std::string Ready() { return Msg('Z', "I"); }
// Each field is a one-letter tag followed by text ending in a zero byte, and the extra zero at the
// end closes the field list. The severity goes out twice, as S and as V, because a server may
// translate S but not V.
std::string ServerErr(const std::string& sev, const std::string& code, const std::string& msg) {
  return Msg('E', "S" + sev + '\0' + "V" + sev + '\0' + "C" + code + '\0' + "M" + msg + '\0' + '\0');
}
// A start-up that succeeds: authentication OK, the two settings that Query checks before it sends,
// a cancellation key (process 1, secret 2) and ReadyForQuery. Without the settings Startup would
// still pass, but Query would refuse, as the "setting not reported" case below shows.
const std::string kReadyServer = Auth(0) + Param("standard_conforming_strings", "on") +
                                 Param("client_encoding", "UTF8") +
                                 Msg('K', Int32(1) + Int32(2)) + Ready();

// FakeServer accepts `connections` connections one after the other; on each it records the
// startup message, answers with `startup`, then (when `query` is not empty) reads one message
// and answers with `query`, followed by `repeat` sent `times` times. It closes its side once
// the client is gone, so the client always sees an end and never waits forever.
class FakeServer {
 public:
  FakeServer(std::string startup, std::string query = "", int connections = 1,
             std::string repeat = "", std::size_t times = 0)
      : startupReply_(std::move(startup)),
        queryReply_(std::move(query)),
        repeat_(std::move(repeat)),
        times_(times),
        connections_(connections) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port, and getsockname reads back which
    // one it was. Tests can then run side by side without agreeing on a port.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Listening starts before the constructor returns, so a client may connect at once: the kernel
    // queues the connection even when the thread has not reached accept yet.
    listen(fd_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    // The join waits until Serve has finished all its rounds, so a test has to make as many
    // connections as it announced and close each of them. The listening socket is closed
    // afterwards because the thread accepts on it until then.
    thread_.join();
    close(fd_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // Startup returns the bytes of the startup message, once the client has sent it.
  const std::string& startup() const { return startup_; }
  // Accepted is the number of connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  // Loops because one read may return only part of what was asked for. On end of stream or an
  // error it returns false and leaves `into` as it was, dropping a partial read. On success it
  // appends, which is how startup_ keeps its length prefix in front of the rest.
  bool ReadN(int c, std::size_t n, std::string& into) {
    std::string buf(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = read(c, buf.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    into += buf;
    return true;
  }
  void Serve() {
    for (int i = 0; i < connections_; ++i) ServeOne();
  }
  void ServeOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ++accepted_;
    std::string head;
    if (ReadN(c, 4, head)) {
      // The startup message has no type byte, so its length comes first. That length includes its
      // own four bytes, which leaves n - 4 to read.
      std::uint32_t n = static_cast<unsigned char>(head[0]) << 24 | static_cast<unsigned char>(head[1]) << 16 |
                        static_cast<unsigned char>(head[2]) << 8 | static_cast<unsigned char>(head[3]);
      // Replaced on each connection, so startup() gives the latest client's message, length prefix
      // included. It is filled before the startup reply goes out, so a client whose Startup
      // succeeded finds it complete.
      startup_ = head;
      // The lower bound keeps n - 4 from wrapping around to a huge unsigned number, and the upper
      // one limits the buffer that a nonsense length could ask for.
      if (n >= 4 && n < 10000 && ReadN(c, n - 4, startup_)) {
        (void)!write(c, startupReply_.data(), startupReply_.size());
        std::string q;
        // Five bytes are the type and the length of a typed message. With an empty queryReply_
        // nothing is read and the thread goes straight to the shutdown, so the client meets the
        // end of the stream right after the startup reply. A client that refuses to send just
        // closes, which makes this read fail.
        if (!queryReply_.empty() && ReadN(c, 5, q)) {
          // skip password messages the client may have sent in between
          while (q[0] != 'Q') {
            // The length starts after the type byte and counts itself: a message of length 12 has
            // 8 more bytes to skip before the next header. The body of the 'Q' message is not read
            // here; the draining loop at the end takes it.
            std::uint32_t m = static_cast<unsigned char>(q[1]) << 24 | static_cast<unsigned char>(q[2]) << 16 |
                              static_cast<unsigned char>(q[3]) << 8 | static_cast<unsigned char>(q[4]);
            std::string skip;
            if (!ReadN(c, m - 4, skip)) break;
            q.clear();
            if (!ReadN(c, 5, q)) break;
          }
          (void)!write(c, queryReply_.data(), queryReply_.size());
          for (std::size_t k = 0; k < times_; ++k) {
            // The client may stop reading and close: no SIGPIPE, just stop.
            if (send(c, repeat_.data(), repeat_.size(), MSG_NOSIGNAL) < 0) break;
          }
        }
      }
    }
    // Closes only the sending half, so the client sees the end of the stream after the last reply
    // byte while this side can go on reading. Draining until the client closes matters: closing a
    // socket with unread input, such as the body of a 'Q', can make TCP send a reset, and the
    // client could then lose replies it has not read yet.
    shutdown(c, SHUT_WR);
    char sink[256];
    while (read(c, sink, sizeof sink) > 0) {
    }
    close(c);
  }

  int fd_;
  int port_;
  std::string startupReply_, queryReply_, repeat_, startup_;
  std::size_t times_;
  int connections_;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

Settings For(const std::string& address, const std::string& user = "ada",
             const std::string& password = "pw", const std::string& db = "tw") {
  return MakeSettings(address, user, password, db);
}

TEST(Settings, SplitsServerAddress) {
  struct Case {
    std::string server, host, port, address;
    bool missing;
  };
  // The last two cases have no port. Unbracketed "::1" is one of them, since its colons belong to
  // the address; only the bracketed form can carry a port. In both, host and port stay empty while
  // address keeps the text as given, for use in the error message.
  const Case cases[] = {
      {"", "localhost", "5432", "localhost:5432", false},
      {"127.0.0.1:6543", "127.0.0.1", "6543", "127.0.0.1:6543", false},
      {"db.example:5432", "db.example", "5432", "db.example:5432", false},
      {"[::1]:5432", "::1", "5432", "[::1]:5432", false},
      {"db.example", "", "", "db.example", true},
      {"::1", "", "", "::1", true},
  };
  for (const Case& c : cases) {
    Settings s = MakeSettings(c.server, "u", "p", "d");
    EXPECT_EQ(s.host, c.host) << c.server;
    EXPECT_EQ(s.port, c.port) << c.server;
    EXPECT_EQ(s.address, c.address) << c.server;
    EXPECT_EQ(s.missingPort, c.missing) << c.server;
  }
  auto conn = Conn::Open(MakeSettings("db.example", "u", "p", "d"), std::chrono::seconds(5));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "dial tcp db.example: address db.example: missing port in address");
}

TEST(Startup, SendsExactlyUserAndDatabaseAndNoTlsByDefault) {
  // The second pair checks that empty values are still sent as parameters with empty text, not
  // left out. The expected length counts the length field, the protocol number, both names and
  // values with their zero bytes, and the final zero: 4+4+5+3+1+9+2+1+1 = 30 for "ada" and "tw",
  // and 25 for the empty pair.
  for (auto [user, db] : {std::pair{"ada"s, "tw"s}, std::pair{""s, ""s}}) {
    FakeServer server(kReadyServer);
    auto conn = Conn::Open(For(server.address(), user, "pw", db), std::chrono::seconds(5));
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE((*conn)->Startup(For(server.address(), user, "pw", db)));
    conn->reset();
    // The very first bytes are the startup message of 3.0, not an SSLRequest (1234.5679).
    std::string want = Int32(static_cast<std::int32_t>(4 + 4 + 5 + user.size() + 1 + 9 + db.size() + 1 + 1)) +
                       Int32(196608) + "user\0"s + user + '\0' + "database\0"s + db + '\0' + '\0';
    EXPECT_EQ(server.startup(), want);
  }
}

TEST(Startup, ServerRepliesThatFail) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // {} stands for the server's address
    ErrorKind kind;
  };
  // The `s` suffix keeps zero bytes inside a literal, which a plain const char* would cut off.
  // Three cases differ only in where the bytes run out. "bad length" announces 2, less than the 4
  // bytes of the length itself. "truncated request" is a whole message whose 2-byte body cannot
  // hold the 4-byte code. "closed mid-message" announces 8, so 4 body bytes, but only one arrives
  // before the end of the stream, and that counts as a closed connection.
  const Case cases[] = {
      {"SASL without a mechanism of ours", Auth(10, "SCRAM-SHA-256-PLUS\0OTHER\0\0"s),
       "pg: the server offers no SASL mechanism this client speaks: \"SCRAM-SHA-256-PLUS, OTHER\"",
       ErrorKind::kOther},
      {"SASL list unterminated", Auth(10, "SCRAM-SHA-256"s), "pg: SASL mechanism list is truncated",
       ErrorKind::kOther},
      {"SASL, then silence", Auth(10, "SCRAM-SHA-256\0\0"s), "pg: server {} closed the connection",
       ErrorKind::kOther},
      {"SASL, malformed server-first", Auth(10, "SCRAM-SHA-256\0\0"s) + Auth(11, "nonsense"),
       "pg: SCRAM: malformed server-first message", ErrorKind::kOther},
      {"SASL, final out of turn", Auth(10, "SCRAM-SHA-256\0\0"s) + Auth(12, "v=AAAA"),
       "pg: SCRAM: unexpected authentication code: 12", ErrorKind::kOther},
      {"SASL, OK without the exchange", Auth(10, "SCRAM-SHA-256\0\0"s) + Auth(0),
       "pg: SCRAM: unexpected authentication code: 0", ErrorKind::kOther},
      {"SASL, password refused",
       Auth(10, "SCRAM-SHA-256\0\0"s) + ServerErr("FATAL", "28P01", "no"),
       "FATAL #28P01 no (addr=\"{}\")", ErrorKind::kServerFatal},
      {"clear text over plain TCP", Auth(3),
       "pg: the server asks for the password in clear text over an unencrypted connection; "
       "refused (set TALLYWISE_DB_SSLMODE=verify-full, or have the server use scram-sha-256)",
       ErrorKind::kOther},
      {"Kerberos", Auth(2), "pg: unknown authentication message response: 2", ErrorKind::kOther},
      {"GSSAPI", Auth(7), "pg: unknown authentication message response: 7", ErrorKind::kOther},
      {"out of turn", Msg('x', ""), "pg: unknown startup message response: 'x'", ErrorKind::kOther},
      {"notice during start-up", Msg('N', "SNOTICE\0\0"s), "pg: unknown startup message response: 'N'",
       ErrorKind::kOther},
      {"fatal error", ServerErr("FATAL", "28P01", "password authentication failed for user \"ada\""),
       "FATAL #28P01 password authentication failed for user \"ada\" (addr=\"{}\")",
       ErrorKind::kServerFatal},
      {"second request after password", Auth(5, "salt") + Auth(5, "salt"),
       "pg: unexpected authentication code: 5", ErrorKind::kOther},
      {"ready after password", Auth(5, "salt") + Ready(), "pg: unknown password message response: 'Z'",
       ErrorKind::kOther},
      {"error after md5 password", Auth(5, "salt") + ServerErr("FATAL", "28P01", "no"),
       "FATAL #28P01 no (addr=\"{}\")", ErrorKind::kServerFatal},
      {"bad length", "R\x00\x00\x00\x02"s, "pg: message 'R' has invalid length 2", ErrorKind::kOther},
      {"truncated request", Msg('R', "\x00\x00"s), "pg: authentication request is truncated",
       ErrorKind::kOther},
      {"closed mid-message", "R\x00\x00\x00\x08\x00"s, "pg: server {} closed the connection",
       ErrorKind::kOther},
      {"closed silently", "", "pg: server {} closed the connection", ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    // No query reply is given, so the server sends its whole script in one write and then ends the
    // stream, without waiting for a password message. The cases that expect a closed connection
    // rely on that end.
    FakeServer server(c.reply);
    auto conn = Conn::Open(For(server.address()), std::chrono::seconds(5));
    ASSERT_TRUE(conn) << c.name;
    auto started = (*conn)->Startup(For(server.address()));
    ASSERT_FALSE(started) << c.name;
    // fmt::runtime is needed because the format string comes from the table and is not a
    // compile-time constant. Entries without {} simply ignore the address argument.
    EXPECT_EQ(started.error().message, fmt::format(fmt::runtime(c.error), server.address())) << c.name;
    EXPECT_EQ(started.error().kind, c.kind) << c.name;
  }
}

// A listener that never accepts: the kernel completes the connection and takes the startup
// message, and nothing ever answers, as with a proxy whose server is gone.
TEST(Startup, SilentServerFailsWithinTheConnectTimeout) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 4);
  const std::string address = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  // The two modes time out in different places. With kDisable, Open succeeds and Startup waits for
  // an answer; with kRequire, Open itself waits for the reply to its TLS request. Both have to end
  // in the same read error.
  for (SslMode mode : {SslMode::kDisable, SslMode::kRequire}) {
    Settings settings = For(address);
    settings.sslMode = mode;
    const auto start = std::chrono::steady_clock::now();
    auto conn = Conn::Open(settings, std::chrono::milliseconds(300));
    // Starts out as a failure so that the checks below also hold when Open fails and Startup is
    // never called; the message is then taken from Open's error.
    tallywise::Status started = tallywise::Fail("not opened");
    if (conn) started = (*conn)->Startup(settings);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(started);
    const std::string& message = conn ? started.error().message : conn.error().message;
    EXPECT_EQ(message, "read tcp " + address + ": i/o timeout");
    // Three seconds leaves a slow machine ample room over the 300 ms timeout, yet still catches a
    // wait that is not bounded by it.
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  close(listener);
}

// An impostor runs the SCRAM exchange as a server that does not know the password would: it
// cannot compute the server signature, so it sends another one, then lets the client in. The
// client must refuse before the "OK" and never send a statement.
TEST(Startup, ScramServerThatCannotProveThePasswordIsRefused) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  std::string afterFinal;  // what the client sent after the server-final message
  std::thread impostor([&] {
    int c = accept(listener, nullptr, nullptr);
    // Reads one whole message and returns its body, or an empty string once the client is gone.
    // `typed` is false for the startup message alone, which starts with its length; the other
    // messages have a type byte to step over first.
    auto readMessage = [c](bool typed) {
      std::string head(typed ? 5 : 4, '\0');
      std::size_t got = 0;
      while (got < head.size()) {
        ssize_t n = read(c, head.data() + got, head.size() - got);
        if (n <= 0) return std::string();
        got += static_cast<std::size_t>(n);
      }
      const char* p = head.data() + (typed ? 1 : 0);
      std::uint32_t n = static_cast<unsigned char>(p[0]) << 24 | static_cast<unsigned char>(p[1]) << 16 |
                        static_cast<unsigned char>(p[2]) << 8 | static_cast<unsigned char>(p[3]);
      std::string body(n - 4, '\0');
      got = 0;
      while (got < body.size()) {
        ssize_t r = read(c, body.data() + got, body.size() - got);
        if (r <= 0) return std::string();
        got += static_cast<std::size_t>(r);
      }
      return body;
    };
    auto say = [c](const std::string& bytes) { (void)!write(c, bytes.data(), bytes.size()); };
    readMessage(false);  // startup
    say(Auth(10, "SCRAM-SHA-256\0\0"s));
    const std::string initial = readMessage(true);  // mechanism, length, client-first
    // SCRAM requires the server's nonce to begin with the client's, so the client's nonce is cut
    // out of its first message and extended. Without this the client would fail on the nonce and
    // never get as far as the signature under test.
    const std::string nonce = initial.substr(initial.find("r=") + 2);
    say(Auth(11, "r=" + nonce + "impostor,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"));
    readMessage(true);  // client-final with the proof
    // The wrong signature and a complete successful start-up go out in one write. A client that
    // skipped the signature check would therefore find its "OK" and ReadyForQuery waiting and
    // carry on.
    say(Auth(12, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=") + kReadyServer);
    char buf[256];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) afterFinal.append(buf, static_cast<std::size_t>(n));
    close(c);
  });
  const std::string address = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  auto conn = Conn::Open(For(address), std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().message;
  auto started = (*conn)->Startup(For(address));
  // Closing the client comes before the join because the impostor reads until end of stream. After
  // the join, afterFinal is complete and no longer written to.
  conn->reset();
  impostor.join();
  close(listener);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "pg: SCRAM: the server's signature is wrong: it does not know the password");
  EXPECT_EQ(afterFinal, "");  // closed without a statement (or even a goodbye)
}

// CollectSink renders what it receives, one line per call.
class CollectSink : public RowSink {
 public:
  tallywise::Status Columns(std::span<const std::string> names) override {
    for (const auto& n : names) text += n + ",";
    text += "\n";
    return {};
  }
  tallywise::Status Row(std::span<const std::optional<std::string_view>> values) override {
    // An empty value adds just "," while NULL adds "NULL,", so the two stay distinguishable: the
    // row ("2", "") becomes "2,,". The values are copied into text, as the views do not outlive
    // the call.
    for (const auto& v : values) text += v ? std::string(*v) + "," : "NULL,";
    text += "\n";
    return {};
  }
  std::string text;
};

// The body opens with a two-byte column count, of which only the low byte is set, so at most 255
// names fit. After each name come 18 bytes of table, type and format details, all left zero.
std::string Describe(std::initializer_list<std::string> names) {
  std::string body = Int32(0).substr(2, 2);
  body[1] = static_cast<char>(names.size());
  for (const auto& n : names) body += n + '\0' + std::string(18, '\0');
  return Msg('T', body);
}
// Builds a two-byte count, then for each value a four-byte length and the bytes, or a length of -1
// and no bytes for NULL. DataRow({"1", std::nullopt}) has the body 00 02, 00 00 00 01 '1', FF FF
// FF FF.
std::string DataRow(std::initializer_list<std::optional<std::string>> values) {
  std::string body = "\x00"s + static_cast<char>(values.size());
  for (const auto& v : values) body += v ? Int32(static_cast<std::int32_t>(v->size())) + *v : Int32(-1);
  return Msg('D', body);
}

TEST(Query, ServerRepliesAndTheirOutcome) {
  struct Case {
    const char* name;
    std::string startup;
    std::string reply;
    std::string result;  // "rows=N" or the error text; {} is the address
    std::string rows;    // what the sink received
    bool broken;
    bool unread;
  };
  const std::string ready = kReadyServer;
  // `broken` separates errors that leave the stream in step from those that do not. A server
  // error, or a row before its description, is read through to ReadyForQuery, so the connection
  // stays usable. A malformed row, an unknown type or an early end leaves no known message
  // boundary. The row count comes from the completion tag: "INSERT 0 1" gives 1, and "SET", which
  // has no number, gives 0. In "malformed row" the value claims 9 bytes and has none, by which
  // time the sink already holds the column names.
  const Case cases[] = {
      {"rows and NULL", ready,
       Describe({"id", "name"}) + DataRow({"1", std::nullopt}) + DataRow({"2", ""}) +
           Msg('C', "SELECT 2\0"s) + Ready(),
       "rows=2", "id,name,\n1,NULL,\n2,,\n", false, false},
      {"notices and parameters skipped", ready,
       Msg('N', "SNOTICE\0\0"s) + Param("TimeZone", "UTC") + Msg('C', "INSERT 0 1\0"s) + Ready(),
       "rows=1", "", false, false},
      {"server error, read on to ready", ready,
       ServerErr("ERROR", "23505", "duplicate key") + Ready(),
       "ERROR #23505 duplicate key (addr=\"{}\")", "", false, false},
      {"first error wins", ready,
       ServerErr("ERROR", "42P01", "first") + ServerErr("ERROR", "42P02", "second") + Ready(),
       "ERROR #42P01 first (addr=\"{}\")", "", false, false},
      {"fatal error then close", ready, ServerErr("FATAL", "57P01", "terminating"),
       "FATAL #57P01 terminating (addr=\"{}\")", "", true, false},
      {"unknown type", ready, Msg('W', "x"), "pg: unexpected message type 0x57", "", true, false},
      {"row before description", ready, DataRow({"1"}) + Msg('C', "SELECT 1\0"s) + Ready(),
       "pg: data row without row description", "", false, false},
      {"malformed row", ready, Describe({"id"}) + Msg('D', "\x00\x01\x00\x00\x00\x09"s),
       "pg: data row is truncated", "id,\n", true, false},
      {"closed before ready", ready, Msg('C', "SELECT 0\0"s), "pg: server {} closed the connection", "",
       true, false},
      {"bytes after ready", ready, Msg('C', "SELECT 0\0"s) + Ready() + Msg('N', "SNOTICE\0\0"s),
       "rows=0", "", false, true},
      {"standard_conforming_strings off", Auth(0) + Param("standard_conforming_strings", "off") +
           Param("client_encoding", "UTF8") + Ready(), Msg('C', "SELECT 0\0"s) + Ready(),
       "pg: refusing to send statements: the server reports standard_conforming_strings=\"off\", "
       "quoted literals need \"on\"", "", false, false},
      {"setting not reported", Auth(0) + Param("client_encoding", "UTF8") + Ready(),
       Msg('C', "SELECT 0\0"s) + Ready(),
       "pg: refusing to send statements: the server reports standard_conforming_strings=\"\", "
       "quoted literals need \"on\"", "", false, false},
      {"encoding SJIS", Auth(0) + Param("standard_conforming_strings", "on") +
           Param("client_encoding", "SJIS") + Ready(), Msg('C', "SELECT 0\0"s) + Ready(),
       "pg: refusing to send statements: the server reports client_encoding=\"SJIS\", quoted "
       "literals need \"UTF8\" or \"SQL_ASCII\"", "", false, false},
      {"setting turned off mid-session", ready,
       Param("standard_conforming_strings", "off") + Msg('C', "SET\0"s) + Ready(), "rows=0", "",
       false, false},
  };
  for (const Case& c : cases) {
    FakeServer server(c.startup, c.reply);
    auto conn = Conn::Open(For(server.address()), std::chrono::seconds(5));
    ASSERT_TRUE(conn) << c.name;
    ASSERT_TRUE((*conn)->Startup(For(server.address()))) << c.name;
    CollectSink sink;
    auto rows = (*conn)->Query("SELECT 1", &sink);
    // Success and failure are folded into one string, so a single column of the table covers both.
    std::string got = rows ? fmt::format("rows={}", *rows) : rows.error().message;
    EXPECT_EQ(got, fmt::format(fmt::runtime(c.result), server.address())) << c.name;
    EXPECT_EQ(sink.text, c.rows) << c.name;
    EXPECT_EQ((*conn)->Broken(), c.broken) << c.name;
    EXPECT_EQ((*conn)->HasUnreadInput(), c.unread) << c.name;
    // The changed setting arrives inside the reply to a statement already sent, so that statement
    // succeeds and only the next one is refused. The refusal has to come from the client itself,
    // since the server's script answers one query.
    if (std::string_view(c.name) == "setting turned off mid-session") {
      auto again = (*conn)->Query("SELECT 1", nullptr);
      ASSERT_FALSE(again);
      EXPECT_NE(again.error().message.find("standard_conforming_strings=\"off\""), std::string::npos);
    }
  }
}

// DiscardSink takes rows and keeps nothing.
class DiscardSink : public RowSink {
 public:
  tallywise::Status Columns(std::span<const std::string>) override { return {}; }
  tallywise::Status Row(std::span<const std::optional<std::string_view>>) override { return {}; }
};

TEST(Query, ReplyWithoutEndFailsInsteadOfFillingMemory) {
  // Rows of 1 MiB without end: the statement fails once the reply passes the limit, and the
  // connection, whose reply was never read to its end, counts as broken.
  const std::string row = DataRow({std::string(1 << 20, 'x')});
  // Whole rows alone must pass the limit. The division rounds down, so one more row than the
  // quotient is enough and the second is spare: with a limit of 10 and rows of 4 bytes, 10 / 4 + 2
  // = 4 rows make 16 bytes. The server's send fails once the client gives up and closes, which
  // ends its loop early.
  FakeServer server(kReadyServer, Describe({"name"}), 1, row, kMaxReplySize / row.size() + 2);
  auto conn = Conn::Open(For(server.address()), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Startup(For(server.address())));
  DiscardSink sink;
  auto rows = (*conn)->Query("SELECT 1", &sink);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message,
            fmt::format("pg: reply from {} exceeds {} bytes", server.address(), kMaxReplySize));
  EXPECT_TRUE((*conn)->Broken());
}

TEST(Pool, ConnectionBrokenMidReplyIsDropped) {
  // Each connection dies in the middle of a data row. Were the first one kept, the second
  // statement would reuse it instead of opening a second connection.
  const std::string cut = Describe({"id"}) + Msg('D', "\x00\x01\x00\x00\x00\x09"s + "ab").substr(0, 9);
  // The server turns to its second client only after the first has closed, so the second statement
  // gets its reply only if the pool has let go of the first connection by then.
  FakeServer server(kReadyServer, cut, 2);
  auto db = Connect(server.address(), "ada", "pw", "tw");
  for (int i = 0; i < 2; ++i) {
    DiscardSink sink;
    auto rows = db->Exec("SELECT 1", &sink);
    ASSERT_FALSE(rows) << i;
    EXPECT_EQ(rows.error().message,
              fmt::format("pg: server {} closed the connection", server.address())) << i;
  }
  EXPECT_EQ(server.accepted(), 2);
}

// Against the real server.

TEST(RealServer, AuthenticationMethods) {
  REQUIRE_CLUSTER(cluster);
  struct Case {
    std::string method;
    std::string password;  // {} means the role's own
    std::string error;     // prefix of the error; empty for success
  };
  // The "password" case uses the right password and still fails: the client turns down the clear
  // text request itself, since this connection has no TLS. The "wrong" cases fail on the server,
  // and so carry its FATAL text.
  const Case cases[] = {
      {"trust", "", ""},
      {"md5", "{}", ""},
      {"scram-sha-256", "{}", ""},
      {"scram-sha-256", "wrong", "FATAL #28P01 password authentication failed for user \"tw_scram\""},
      {"password", "{}", "pg: the server asks for the password in clear text over an unencrypted"},
      {"md5", "wrong", "FATAL #28P01 password authentication failed for user \"tw_md5\""},
  };
  for (const Case& c : cases) {
    const Role& role = cluster.roles.at(c.method);
    std::string password = c.password == "{}" ? role.password : c.password;
    auto db = Connect(cluster.address, role.name, password, "tallywise");
    auto rows = db->Exec("SELECT 1", nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << c.method << ": " << rows.error().message;
      // The count comes from the completion tag, so it is 1 even though no sink is there to take
      // the row.
      EXPECT_EQ(*rows, 1) << c.method;
    } else {
      ASSERT_FALSE(rows) << c.method;
      // rfind with position 0 can match only at the very start, so a result of 0 means the message
      // begins with the expected text. Server errors end with the address, which the table leaves
      // out.
      EXPECT_EQ(rows.error().message.rfind(c.error, 0), 0u) << rows.error().message;
    }
  }
  auto app = Connect(cluster.address, "tallywise", cluster.appPassword, "nosuchdb");
  auto rows = app->Exec("SELECT 1", nullptr);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message.rfind("FATAL #", 0), 0u) << rows.error().message;
  EXPECT_NE(rows.error().message.find("(addr=\"" + cluster.address + "\")"), std::string::npos);
}

TEST(RealServer, RefusesUnsafeLiteralSettings) {
  REQUIRE_CLUSTER(cluster);
  for (const char* tag : {"sco-off", "sjis"}) {
    const Role& role = cluster.roles.at(tag);
    auto db = Connect(cluster.address, role.name, role.password, "tallywise");
    auto rows = db->Exec("SELECT 1", nullptr);
    ASSERT_FALSE(rows) << tag;
    // Only the opening words are compared: the rest of the message names the setting at fault,
    // which differs between the two roles.
    EXPECT_EQ(rows.error().message.rfind("pg: refusing to send statements", 0), 0u)
        << rows.error().message;
  }
}

TEST(RealServer, StatementSentAndReadInHalves) {
  REQUIRE_CLUSTER(cluster);
  auto settings = MakeSettings(cluster.address, "tallywise", cluster.appPassword, "tallywise");
  auto conn = Conn::Open(settings, std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE((*conn)->Startup(settings));
  // Calling Receive too early must fail without harming the connection, since the Send that
  // follows on it has to succeed.
  auto early = (*conn)->Receive(nullptr);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "pg: no statement was sent");

  ASSERT_TRUE((*conn)->Send("SELECT 1 UNION ALL SELECT 2"));
  EXPECT_TRUE((*conn)->AwaitingReply());
  // A second statement before the first one's reply is read would mix the two replies.
  auto twice = (*conn)->Send("SELECT 3");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "pg: the reply to the previous statement was not read");
  CollectSink sink;
  // The refused second Send must not disturb the first statement, whose reply is still read in
  // full here. The 2 is the number of rows, not a value from them.
  auto rows = (*conn)->Receive(&sink);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, 2);
  EXPECT_FALSE((*conn)->AwaitingReply());
  EXPECT_FALSE((*conn)->HasUnreadInput());
  EXPECT_TRUE((*conn)->Query("SELECT 4", nullptr));
}

TEST(RealServer, ExactlyOneRowRule) {
  REQUIRE_CLUSTER(cluster);
  auto db = Connect(cluster.address, "tallywise", cluster.appPassword, "tallywise");
  struct Case {
    const char* sql;
    std::string error;
    ErrorKind kind;
  };
  // The cases run in turn on one pool, so a statement with no rows or too many must not spoil the
  // next one. The kind in the first entry is a placeholder: a case with an empty error is checked
  // for success only.
  const Case cases[] = {
      {"SELECT 1", "", ErrorKind::kOther},
      {"SELECT 1 WHERE false", "pg: no rows in result set", ErrorKind::kNoRows},
      {"SELECT 1 UNION ALL SELECT 2", "pg: multiple rows in result set", ErrorKind::kMultipleRows},
      {"SELECT * FROM no_such_table", "ERROR #42P01 relation \"no_such_table\" does not exist",
       ErrorKind::kServer},
  };
  for (const Case& c : cases) {
    auto s = db->ExecOne(c.sql, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.sql << ": " << s.error().message;
      continue;
    }
    ASSERT_FALSE(s) << c.sql;
    EXPECT_EQ(s.error().message.rfind(c.error, 0), 0u) << s.error().message;
    EXPECT_EQ(s.error().kind, c.kind) << c.sql;
  }
}

TEST(RealServer, EmptyAddressMeansLocalhost5432) {
  // No server listens on 5432 here (the machine's own cluster is stopped), so the error names it.
  auto db = Connect("", "tallywise", "", "tallywise");
  auto rows = db->Exec("SELECT 1", nullptr);
  if (rows) GTEST_SKIP() << "a server answers on localhost:5432";
  // Looks for the port and the connect step but not the host, because localhost may resolve to an
  // IPv4 or an IPv6 address.
  EXPECT_NE(rows.error().message.find(":5432: connect: "), std::string::npos) << rows.error().message;
  EXPECT_EQ(rows.error().message.rfind("dial tcp ", 0), 0u) << rows.error().message;
}

}  // namespace
