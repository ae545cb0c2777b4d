// tls.cpp: TLS to the server with OpenSSL: the SSLRequest, the handshake, the certificate check
// and the encrypted stream.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pgwire/protocol.hpp"
#include "pgwire/transport.hpp"

namespace tallywise::pgwire {

namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the server has gone;
// this one sends with MSG_NOSIGNAL so that a closed connection is an error, not the end of the
// process. The socket's errno is kept for the message.
struct SocketBio {
  int fd;
  // Zero means that no socket error was recorded, which Read and failure() use to tell a closed
  // connection from a broken one.
  int lastErrno = 0;
};

// The retry flags are cleared and never set again, so a timeout reaches OpenSSL as a final failure
// and not as a request to try once more. A short send still counts as success, with the smaller
// count in *written.
int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(s->fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->lastErrno = errno;
      return 0;
    }
    *written = static_cast<std::size_t>(n);
    return 1;
  }
}

int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(s->fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->lastErrno = errno;
      return 0;
    }
    // recv returning 0 means the peer closed its side; clearing the errno keeps an older error
    // from being reported in its place.
    if (n == 0) s->lastErrno = 0;
    *read = static_cast<std::size_t>(n);
    return n > 0 ? 1 : 0;
  }
}

// OpenSSL flushes the BIO during the handshake and takes a 0 as failure. Nothing is buffered here,
// so there is nothing to do but report success.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Built on the first call and then shared by all connections for the life of the process; static
// initialisation keeps two threads from building it twice.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tallywise socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// OpenSslError renders and clears this thread's OpenSSL error queue.
std::string OpenSslError() {
  // This takes the oldest entry, usually the nearest to the cause, and the next call drops the
  // rest.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A blocking socket reports an expired send or receive timeout as EAGAIN, whose own text would not
// mention time.
std::string SocketText(int err) {
  return err == EAGAIN || err == EWOULDBLOCK ? "i/o timeout" : std::strerror(err);
}

// Owns the socket from construction on, so a failed handshake closes it too. The BIO keeps a
// pointer to bio_, so the object must stay where it is while ssl_ exists. Handshake has to succeed
// before reading or writing, as it is what creates ssl_.
class Tls final : public Transport {
 public:
  Tls(int fd, std::string address) : bio_{fd}, address_(std::move(address)) {}
  ~Tls() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    close(bio_.fd);
  }

  Status Handshake(const TlsOptions& options) {
    // SSL_get_error also looks at the thread's error queue, so entries left by earlier work could
    // be taken for this connection's. The other methods clear it for the same reason.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Fail("pg: TLS: " + OpenSslError());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (options.mode == SslMode::kVerifyFull) {
      if (SSL_CTX_load_verify_locations(ctx_, options.rootCert.c_str(), nullptr) != 1) {
        return Fail(fmt::format("pg: TLS: cannot load the CA file TALLYWISE_DB_SSLROOTCERT={}: {}",
                                QuoteString(options.rootCert), OpenSslError()));
      }
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    } else {
      // In this mode the outcome of the certificate check does not stop the handshake, so the
      // verify result is consulted only under kVerifyFull.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return Fail("pg: TLS: " + OpenSslError());
    BIO* bio = BIO_new(SocketMethod());
    if (bio == nullptr) return Fail("pg: TLS: " + OpenSslError());
    BIO_set_data(bio, &bio_);
    BIO_set_init(bio, 1);
    // One BIO serves both directions, and passing it twice hands over a single reference, which
    // SSL_free releases.
    SSL_set_bio(ssl_, bio, bio);

    unsigned char ip[16];
    const bool isIp = inet_pton(AF_INET, options.host.c_str(), ip) == 1 ||
                      inet_pton(AF_INET6, options.host.c_str(), ip) == 1;
    if (!isIp && !options.host.empty()) SSL_set_tlsext_host_name(ssl_, options.host.c_str());
    if (options.mode == SslMode::kVerifyFull) {
      // The name must match a subject alternative name (or the common name when there is none);
      // an IP address must match an IP address entry.
      int set = isIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), options.host.c_str())
                     : SSL_set1_host(ssl_, options.host.c_str());
      if (set != 1) return Fail("pg: TLS: cannot set the host name to check: " + OpenSslError());
    }
    if (SSL_connect(ssl_) == 1) return {};
    // The verify result says why a certificate was refused, such as an expired date or a wrong
    // name, where the error queue has only a general failure. If it is X509_V_OK, the handshake
    // failed for another reason and the message below covers it.
    const long verified = SSL_get_verify_result(ssl_);
    if (options.mode == SslMode::kVerifyFull && verified != X509_V_OK) {
      ERR_clear_error();
      return Fail(fmt::format("pg: TLS to {}: the server's certificate is refused: {}", address_,
                              X509_verify_cert_error_string(verified)));
    }
    return Fail(fmt::format("pg: TLS handshake with {} failed: {}", address_, failure()));
  }

  // A result of 0 means the end of the stream, reached in three ways: a close_notify, a plain
  // close seen as a system error with no errno, or a plain close that OpenSSL reports as an
  // unexpected end.
  Result<std::size_t> Read(char* data, std::size_t size) override {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, data, size, &n) == 1) return n;
    const int reason = SSL_get_error(ssl_, 0);
    if (reason == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (reason == SSL_ERROR_SYSCALL && bio_.lastErrno == 0 && ERR_peek_error() == 0) {
      return std::size_t{0};
    }
    if (reason == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return std::size_t{0};  // closed without close_notify, as a server that exits does
    }
    return Fail(fmt::format("read tcp {}: {}", address_, failure()));
  }

  Status Write(std::string_view data) override {
    // The loop goes on after a partial write, and empty data never reaches OpenSSL.
    while (!data.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
        return Fail(fmt::format("write tcp {}: {}", address_, failure()));
      }
      data.remove_prefix(n);
    }
    return {};
  }

  // These bytes are already decrypted inside OpenSSL, so polling the descriptor would not show
  // them.
  bool Buffered() const override { return SSL_pending(ssl_) > 0; }
  bool Encrypted() const override { return true; }
  int Fd() const override { return bio_.fd; }
  // Sends close_notify without waiting for the server's; the result is dropped because the
  // connection is ending anyway.
  void Goodbye() override {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  std::string failure() {
    // The socket's errno comes first because it is more exact than what OpenSSL queues for the
    // same failure.
    if (bio_.lastErrno != 0) {
      ERR_clear_error();
      return SocketText(bio_.lastErrno);
    }
    if (ERR_peek_error() == 0) return "the server closed the connection";
    return OpenSslError();
  }

  SocketBio bio_;
  std::string address_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// What is left until `deadline`, at least 1 us (zero would mean no bound).
std::chrono::microseconds Left(std::chrono::steady_clock::time_point deadline) {
  // A deadline 3 seconds past gives -3,000,000 us, which is raised to 1 so that the next call
  // times out almost at once.
  return std::max(std::chrono::microseconds(1),
                  std::chrono::duration_cast<std::chrono::microseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

}  // namespace

Result<std::unique_ptr<Transport>> StartTls(int fd, std::string address,
                                            const TlsOptions& options,
                                            std::chrono::steady_clock::time_point deadline) {
  // Created before anything can fail, so each early return below closes the descriptor. The
  // address is copied, not moved, because the messages still need it.
  auto tls = std::make_unique<Tls>(fd, address);
  SetIoTimeout(fd, Left(deadline));
  Buffer request;
  WriteSslRequest(request);
  std::size_t done = 0;
  while (done < request.size()) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("write tcp {}: {}", address, SocketText(errno)));
    done += static_cast<std::size_t>(n);
  }
  // Exactly one byte: whatever follows belongs to the TLS stream, so bytes a third party put
  // behind the answer are never taken for the server's.
  char answer = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(fmt::format("read tcp {}: {}", address, SocketText(errno)));
  if (n == 0) return Fail(fmt::format("pg: server {} closed the connection", address));
  if (answer == 'N') {
    return Fail(fmt::format(
        "pg: the server {} does not accept TLS, and TALLYWISE_DB_SSLMODE asks for it", address));
  }
  if (answer != 'S') {
    return Fail(fmt::format("pg: unexpected answer {} from {} to the TLS request",
                            QuoteByte(static_cast<unsigned char>(answer)), address));
  }
  // The time left is worked out again, so the handshake gets only what the request and its answer
  // did not use.
  SetIoTimeout(fd, Left(deadline));
  if (auto shaken = tls->Handshake(options); !shaken) return Fail(shaken.error());
  // The deadline covers connecting only; later reads and writes start without a bound.
  SetIoTimeout(fd, std::chrono::microseconds::zero());
  return std::unique_ptr<Transport>(std::move(tls));
}

}  // namespace tallywise::pgwire
