// conn.hpp: one connection to a PostgreSQL server: TCP connect, start-up, simple queries.
//
// Example:
//   auto conn = Conn::Open(settings, std::chrono::seconds(5));
//   if (!conn) return Fail(conn.error());
//   if (auto s = (*conn)->Startup(settings); !s) return Fail(s.error());
//   auto rows = (*conn)->Query("SELECT 1", &sink);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pgwire/protocol.hpp"
#include "pgwire/transport.hpp"
#include "base/result.hpp"

namespace tallywise::pgwire {

// Settings are the four connection settings, with the server address split.
struct Settings {
  std::string address;  // host:port as given, for messages ("localhost:5432" when none given)
  std::string host;
  std::string port;
  bool missingPort = false;  // `address` had no port: every connect fails
  std::string user;
  std::string password;
  std::string database;
  SslMode sslMode = SslMode::kDisable;
  std::string sslRootCert;  // CA file for SslMode::kVerifyFull
};

// MakeSettings splits `server` ("host:port", "[v6]:port"; empty means localhost:5432).
[[nodiscard]] Settings MakeSettings(std::string server, std::string user, std::string password,
                                    std::string database);

// RowSink receives the rows of a statement. An error from it becomes the statement's error
// (the rest of the reply is still read).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Columns is called with the names of a RowDescription, before its rows.
  [[nodiscard]] virtual Status Columns(std::span<const std::string> names) = 0;
  // Row is called once per DataRow; nullopt is NULL. The views die when Row returns.
  [[nodiscard]] virtual Status Row(std::span<const std::optional<std::string_view>> values) = 0;
};

// Conn owns one socket. Not thread-safe: one statement at a time.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();  // closes the socket without a word to the server

  // Open connects over TCP, giving up after `timeout`, with keepalive on (see conn.cpp), and
  // then, unless settings.sslMode is kDisable, asks for TLS and makes the handshake within the
  // same time (see StartTls). A network error has no client prefix ("dial tcp ...").
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Open(const Settings& settings,
                                                          std::chrono::milliseconds timeout);

  // Startup sends the startup message and authenticates: trust, MD5, SCRAM-SHA-256 (the
  // server's signature is checked), clear text only over TLS; every other method is refused.
  // Each send and receive of the exchange is bounded by Open's `timeout` ("i/o timeout"), so a
  // server or proxy that accepts the connection and then stays silent cannot hold the caller.
  // Must be called once, before Query.
  [[nodiscard]] Status Startup(const Settings& settings);

  // Query sends `sql` as one simple query and reads the reply up to ReadyForQuery. Returns the
  // row count of the last completion tag. Rows go to `sink` (may be null when none are
  // expected). Server errors have kind kServer or kServerFatal. Refuses, without sending, when
  // the server's settings make quoted literals unsafe (standard_conforming_strings not "on",
  // or a client_encoding other than UTF8 or SQL_ASCII).
  [[nodiscard]] Result<std::int64_t> Query(std::string_view sql, RowSink* sink);

  // Send and Receive are Query in two halves, so that one thread can send a statement that
  // another thread then reads the reply of. Send refuses as Query does, and also while the
  // reply to the statement sent before has not been read; Receive fails when nothing was sent.
  [[nodiscard]] Status Send(std::string_view sql);
  [[nodiscard]] Result<std::int64_t> Receive(RowSink* sink);

  // ReplyArrives waits at most `wait` for the first bytes of the reply to a statement sent;
  // true when they are there (or the connection failed, which Receive then reports).
  [[nodiscard]] bool ReplyArrives(std::chrono::microseconds wait);

  // PeerClosed is true when, between statements, the server has sent something or closed the
  // connection: on an idle connection that only happens when the server ends the session (an
  // administrator's termination, a shutdown, a failover), so the connection is no longer usable.
  // Looks without waiting.
  [[nodiscard]] bool PeerClosed() const;

  // Encrypted is true when the connection runs over TLS.
  bool Encrypted() const { return transport_ != nullptr && transport_->Encrypted(); }

  // Terminate sends the Terminate message (best effort, without blocking) and closes the socket.
  void Terminate();

  // Broken is true once the stream can no longer be trusted (I/O failure, malformed reply).
  bool Broken() const { return broken_; }
  // HasUnreadInput is true when bytes beyond the last reply are buffered.
  bool HasUnreadInput() const { return pos_ < end_; }
  // AwaitingReply is true from a Send until Receive has read the reply to its end.
  bool AwaitingReply() const { return awaitingReply_; }
  // TransactionStatus is the status byte of the last ReadyForQuery: 'I' outside a transaction
  // block, 'T' inside one, 'E' inside a failed one.
  char TransactionStatus() const { return transactionStatus_; }

 private:
  Conn(std::unique_ptr<Transport> transport, std::string address,
       std::chrono::milliseconds startupTimeout)
      : transport_(std::move(transport)),
        address_(std::move(address)),
        startupTimeout_(startupTimeout) {}
  Status startup(const Settings& settings);

  Status send(const Buffer& out);
  Result<Message> next();
  Status authenticate(const Settings& settings, const Authentication& request);
  Status scram(const Settings& settings, std::string_view mechanisms);
  Result<Authentication> nextAuthentication();
  Error serverFailure(std::string_view body);
  Status usable() const;
  void noteParameter(std::string_view body);

  std::unique_ptr<Transport> transport_;  // null once terminated
  std::string address_;
  std::chrono::milliseconds startupTimeout_;
  bool started_ = false;
  bool broken_ = false;
  bool awaitingReply_ = false;
  char transactionStatus_ = 'I';
  std::string in_;        // receive buffer; [pos_, end_) not yet parsed
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  Buffer out_;
  std::vector<std::optional<std::string_view>> values_;
  std::string standardConformingStrings_;
  std::string clientEncoding_;
};

// ErrorText renders a server error as "SEVERITY #CODE MESSAGE (addr="host:port")".
[[nodiscard]] std::string ErrorText(const ServerError& e, std::string_view address);

}  // namespace tallywise::pgwire
