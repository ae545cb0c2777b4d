// TLS to a real server made with pgcluster.sh --tls (its certificate is for "localhost" and
// signed by a CA of its own), and to small stand-ins for servers that misbehave.
#include "pgwire/transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "pgwire/conn.hpp"
#include "pgwire/db.hpp"
#include "pgwire/testcluster.hpp"

namespace {

using namespace tallywise::pgwire;
using tallywise::pgwire::testing::OwnCluster;

// The cluster and the second CA are static, so the tests of this suite share one server. A session
// left open by one test would be seen by the others through the server's statistics views.
class TlsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new OwnCluster("--tls");
    // A CA that did not sign the server's certificate.
    char dir[] = "/tmp/tallywise-otherca.XXXXXX";
    // mkdtemp replaces the X characters in place, so the path must sit in a writable array, and it
    // is copied only after the call.
    ASSERT_NE(mkdtemp(dir), nullptr);
    otherDir_ = dir;
    otherCa_ = otherDir_ + "/ca.crt";
    const std::string make = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=other -keyout {0}/ca.key -out {0}/ca.crt 2>/dev/null",
        otherDir_);
    // The command discards openssl's error output, so a non-zero status is the only sign that the
    // key or certificate was not made.
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete cluster_;
    std::system(fmt::format("rm -rf {}", otherDir_).c_str());
  }

  static std::string Port() {
    const std::string& a = cluster_->info().address;
    return a.substr(a.rfind(':') + 1);
  }
  // Connect as `tag`'s role (or the application's, for "app") to host `host`.
  static tallywise::Result<std::int64_t> Select(const std::string& host, SslMode mode,
                                     const std::string& ca, const std::string& tag = "app",
                                     std::string* ssl = nullptr) {
    const auto& info = cluster_->info();
    std::string user = "tallywise", password = info.appPassword;
    if (tag != "app") {
      user = info.roles.at(tag).name;
      password = info.roles.at(tag).password;
    }
    // The result is not checked here. A refused certificate or password reaches the tests as the
    // error of Exec below.
    auto db = Connect(host + ":" + Port(), user, password, "tallywise", mode, ca);
    struct Sink : RowSink {
      std::string* out;
      tallywise::Status Columns(std::span<const std::string>) override { return {}; }
      tallywise::Status Row(std::span<const std::optional<std::string_view>> v) override {
        // The value is copied into a string of the caller's, so it can be read after Row returns.
        // A NULL leaves *out as it was.
        if (out != nullptr && v[0]) *out = std::string(*v[0]);
        return {};
      }
    } sink;
    sink.out = ssl;
    // Filtering on the session's own process makes the server, not the client, say whether this
    // connection is encrypted. The cast to text yields "true" or "false", the spelling the cases
    // compare with, where a bare boolean would arrive as "t" or "f".
    return db->Exec("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()", &sink);
  }

  static OwnCluster* cluster_;
  static std::string otherDir_, otherCa_;
};

OwnCluster* TlsServer::cluster_ = nullptr;
std::string TlsServer::otherDir_, TlsServer::otherCa_;

TEST_F(TlsServer, ModesThatConnect) {
  const std::string ca = cluster_->info().caFile;
  ASSERT_FALSE(ca.empty());
  struct Case {
    const char* name;
    std::string host;
    SslMode mode;
    std::string ca;
    std::string role;
    const char* ssl;  // what the server reports for the session
  };
  const Case cases[] = {
      {"disable", "127.0.0.1", SslMode::kDisable, "", "app", "false"},
      {"require, no check", "127.0.0.1", SslMode::kRequire, "", "app", "true"},
      {"require ignores a CA that would fail", "127.0.0.1", SslMode::kRequire, otherCa_, "app",
       "true"},
      {"verify-full, right CA and name", "localhost", SslMode::kVerifyFull, ca, "app", "true"},
      {"scram over TLS", "localhost", SslMode::kVerifyFull, ca, "scram-sha-256", "true"},
      {"clear-text password over TLS", "localhost", SslMode::kVerifyFull, ca, "password", "true"},
  };
  for (const Case& c : cases) {
    // A new string for each case, so that an answer left by the case before cannot satisfy this
    // one.
    std::string ssl;
    auto rows = Select(c.host, c.mode, c.ca, c.role, &ssl);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().message;
    EXPECT_EQ(ssl, c.ssl) << c.name;
  }
}

TEST_F(TlsServer, ChecksThatFail) {
  const std::string ca = cluster_->info().caFile;
  // Errors quote the address as the client was given it, so the IP address and the name need
  // separate expected texts although both lead to the same server.
  const std::string at = "127.0.0.1:" + Port();
  const std::string named = "localhost:" + Port();
  struct Case {
    const char* name;
    std::string host;
    SslMode mode;
    std::string ca;
    std::string role;
    std::string error;
  };
  const Case cases[] = {
      {"another CA", "localhost", SslMode::kVerifyFull, otherCa_, "app",
       "pg: TLS to " + named +
           ": the server's certificate is refused: unable to get local issuer certificate"},
      {"a name the certificate is not for", "127.0.0.1", SslMode::kVerifyFull, ca, "app",
       "pg: TLS to " + at + ": the server's certificate is refused: IP address mismatch"},
      {"no CA file", "localhost", SslMode::kVerifyFull, "/nonexistent/ca.crt", "app",
       "pg: TLS: cannot load the CA file TALLYWISE_DB_SSLROOTCERT=\"/nonexistent/ca.crt\": "},
      {"clear-text password without TLS", "127.0.0.1", SslMode::kDisable, "", "password",
       "pg: the server asks for the password in clear text over an unencrypted connection"},
  };
  for (const Case& c : cases) {
    auto rows = Select(c.host, c.mode, c.ca, c.role);
    ASSERT_FALSE(rows) << c.name;
    // rfind with position 0 can match only at the start, so c.error is a required prefix. What
    // follows it is left open, such as the library's reason after the CA file's path.
    EXPECT_EQ(rows.error().message.rfind(c.error, 0), 0u) << c.name << ": " << rows.error().message;
  }
}

// Over TLS too, an idle connection that the server ended is replaced before use.
TEST_F(TlsServer, TerminatedBackendIsReplacedOverTls) {
  const auto& info = cluster_->info();
  auto db = Connect("localhost:" + Port(), "tallywise", info.appPassword, "tallywise",
                    SslMode::kVerifyFull, info.caFile);
  // Leaves one TLS session idle in db's pool for the admin to end.
  ASSERT_TRUE(db->Exec("SELECT 1", nullptr));
  auto admin = Connect(info.address, "tallywise", info.appPassword, "tallywise");
  // With a timeout of 5000 ms the function waits for the process to be gone, so the next statement
  // on db meets a dead connection and not one still closing. The ssl condition spares the admin's
  // own session, which was opened without asking for TLS.
  auto ended = admin->Exec(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_ssl JOIN pg_stat_activity USING (pid) "
      "WHERE ssl AND usename = 'tallywise'",
      nullptr);
  ASSERT_TRUE(ended) << ended.error().message;
  // Exactly one row means one TLS session was found: the one idle in db's pool.
  ASSERT_EQ(*ended, 1);
  auto again = db->Exec("SELECT 1", nullptr);
  EXPECT_TRUE(again) << again.error().message;
}

// A listener that answers the client's first 8 bytes with `answer` and then closes.
class OneAnswer {
 public:
  // The order matters: the port is known only after bind, and listen comes before the constructor
  // returns, so a client can connect even if the thread has not reached accept yet.
  explicit OneAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one; getsockname then reads it
    // back.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::size_t got = 0;
      // TCP may deliver the 8 bytes in pieces. If the client closes early, the rest of request_
      // stays zero.
      while (got < 8) {
        ssize_t n = read(c, request_ + got, 8 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      (void)!write(c, answer_.data(), answer_.size());
      // Only the sending side is closed, so the client sees the answer followed by end of stream.
      // Reading on until the client closes matters too: closing a socket with unread input can
      // send a reset, and the client could lose the answer.
      shutdown(c, SHUT_WR);
      char sink[256];
      while (read(c, sink, sizeof sink) > 0) {
      }
      close(c);
    });
  }
  ~OneAnswer() {
    // The thread ends only after a client has connected and closed its side, so a client still
    // open in the same thread would make this join wait forever.
    thread_.join();
    close(fd_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // The length is given because the request begins with zero bytes; as a C string it would come
  // out empty.
  std::string request() const { return std::string(request_, 8); }

 private:
  std::string answer_;
  int fd_;
  int port_;
  char request_[8] = {};
  std::thread thread_;
};

TEST(TlsRequest, ServersThatDoNotGiveTls) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // {} stands for the address
  };
  const Case cases[] = {
      {"declines", "N",
       "pg: the server {} does not accept TLS, and TALLYWISE_DB_SSLMODE asks for it"},
      {"answers with an error", "E\x00\x00\x00\x10", "pg: unexpected answer 'E' from {} to the TLS request"},
      {"closes", "", "pg: server {} closed the connection"},
      // Plain bytes after the 'S' are handed to the handshake, never taken for the server's.
      {"plain text after yes", std::string("S") + "R\x00\x00\x00\x08\x00\x00\x00\x00",
       "pg: TLS handshake with {} failed: "},
  };
  for (const Case& c : cases) {
    OneAnswer server(c.answer);
    Settings settings = MakeSettings(server.address(), "ada", "pw", "tw");
    settings.sslMode = SslMode::kRequire;
    auto conn = Conn::Open(settings, std::chrono::seconds(5));
    ASSERT_FALSE(conn) << c.name;
    // The pattern comes from the table and is not a compile-time constant, which is why fmt needs
    // runtime().
    const std::string want = fmt::format(fmt::runtime(c.error), server.address());
    EXPECT_EQ(conn.error().message.rfind(want, 0), 0u) << c.name << ": " << conn.error().message;
    conn = tallywise::Fail("done");  // closes the client's side before the server is joined
    // The request is the SSLRequest: length 8 and the code 1234.5679.
    EXPECT_EQ(server.request(), std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8)) << c.name;
  }
}

TEST(TlsRequest, SslModeSetting) {
  struct Case {
    const char* text;
    bool ok;
    // Not compared when ok is false; those rows hold kDisable only to fill the field.
    SslMode mode;
  };
  const Case cases[] = {
      {"", true, SslMode::kDisable},
      {"disable", true, SslMode::kDisable},
      {"require", true, SslMode::kRequire},
      {"verify-full", true, SslMode::kVerifyFull},
      {"verify-ca", false, SslMode::kDisable},
      {"Require", false, SslMode::kDisable},
  };
  for (const Case& c : cases) {
    auto mode = ParseSslMode(c.text);
    ASSERT_EQ(mode.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*mode, c.mode) << c.text;
    }
  }
}

}  // namespace
