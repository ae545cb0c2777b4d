// transport.cpp: the plain TCP stream.
#include "pgwire/transport.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallywise::pgwire {

// The match is exact and case-sensitive, so "Require" is an error. An empty setting means no TLS.
Result<SslMode> ParseSslMode(std::string_view text) {
  if (text.empty() || text == "disable") return SslMode::kDisable;
  if (text == "require") return SslMode::kRequire;
  if (text == "verify-full") return SslMode::kVerifyFull;
  return Fail(fmt::format("TALLYWISE_DB_SSLMODE must be disable, require or verify-full, not \"{}\"",
                          text));
}

void SetIoTimeout(int fd, std::chrono::microseconds timeout) {
  // 1500000 microseconds become 1 second and 500000 microseconds. A zero timeout makes the socket
  // wait without limit.
  timeval tv{static_cast<time_t>(timeout.count() / 1000000),
             static_cast<suseconds_t>(timeout.count() % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

namespace {

std::string ErrnoText(int err) {
  // When a socket timeout expires, the call fails with one of these codes, whose usual text would
  // not mention a timeout.
  return err == EAGAIN || err == EWOULDBLOCK ? "i/o timeout" : std::strerror(err);
}

// Owns the descriptor and closes it when destroyed.
class Plain final : public Transport {
 public:
  Plain(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~Plain() override { close(fd_); }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    ssize_t n;
    do {
      n = ::recv(fd_, data, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(fmt::format("read tcp {}: {}", address_, ErrnoText(errno)));
    // 0 means the server has closed its side; it is not an error here.
    return static_cast<std::size_t>(n);
  }

  Status Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE, which would by default end the
      // process.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fmt::format("write tcp {}: {}", address_, ErrnoText(errno)));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  bool Buffered() const override { return false; }
  bool Encrypted() const override { return false; }
  int Fd() const override { return fd_; }
  void Goodbye() override {}

 private:
  int fd_;
  std::string address_;
};

}  // namespace

std::unique_ptr<Transport> PlainTransport(int fd, std::string address) {
  return std::make_unique<Plain>(fd, std::move(address));
}

}  // namespace tallywise::pgwire
