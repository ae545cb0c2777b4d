// transport.hpp: the byte stream a connection speaks the protocol over: plain TCP or TLS on
// top of it. The protocol code sees only Read and Write; which one it is matters only where
// the password may be sent in clear text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tallywise::pgwire {

enum class SslMode {
  kDisable,     // plain TCP
  kRequire,     // TLS, the certificate not checked
  kVerifyFull,  // TLS, the chain checked against a CA file and the name against the host
};

// ParseSslMode reads "disable", "require" or "verify-full" (empty means "disable").
[[nodiscard]] Result<SslMode> ParseSslMode(std::string_view text);

class Transport {
 public:
  virtual ~Transport() = default;
  // Read blocks until it has read at least one byte, and returns how many (at most `size`);
  // 0 means the peer closed the stream. Errors read "read tcp ADDRESS: ..." ("i/o timeout" when
  // SetIoTimeout's bound passed).
  [[nodiscard]] virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
  // Write sends all of `data`. Errors read "write tcp ADDRESS: ...".
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  // Buffered is true when bytes were received but not yet returned by Read.
  [[nodiscard]] virtual bool Buffered() const = 0;
  // Encrypted is true for TLS.
  [[nodiscard]] virtual bool Encrypted() const = 0;
  // Fd is the socket, for waiting on it.
  [[nodiscard]] virtual int Fd() const = 0;
  // Goodbye ends the stream politely (TLS: close_notify), best effort, without waiting.
  virtual void Goodbye() = 0;
};

// SetIoTimeout bounds each blocking send and receive on `fd` by `timeout` (the call then fails
// with EAGAIN); zero takes the bound away.
void SetIoTimeout(int fd, std::chrono::microseconds timeout);

// PlainTransport takes ownership of the connected socket `fd`; `address` is for messages.
[[nodiscard]] std::unique_ptr<Transport> PlainTransport(int fd, std::string address);

struct TlsOptions {
  SslMode mode = SslMode::kDisable;
  std::string rootCert;  // CA file (PEM) for kVerifyFull
  std::string host;      // the name (or IP address) the certificate must be for
};

// StartTls asks the server on the connected socket `fd` for TLS (SSLRequest) and makes the
// handshake, TLS 1.2 at least, giving up when `deadline` passes. Takes ownership of `fd`
// (closed on failure). Fails when the server declines ('N'), when the CA file cannot be read,
// or when the handshake or (kVerifyFull) the certificate check fails; the error says which.
[[nodiscard]] Result<std::unique_ptr<Transport>> StartTls(
    int fd, std::string address, const TlsOptions& options,
    std::chrono::steady_clock::time_point deadline);

}  // namespace tallywise::pgwire
