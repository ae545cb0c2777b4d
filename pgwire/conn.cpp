// conn.cpp: TCP connect, start-up and simple queries on one connection.
#include "pgwire/conn.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>

#include "base/hostport.hpp"
#include "pgwire/scram.hpp"

namespace tallywise::pgwire {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A receive buffer grown beyond this for one large reply is given back afterwards, so that an
// idle connection does not keep it for the rest of the process's life.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

std::string SockaddrText(const sockaddr* sa) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in),
                  host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

// KeepAlive makes a connection to a server that stops answering fail within seconds, instead of
// a read that waits for ever (the server's host gone, a network path cut, a failover that
// moves the address). Both halves matter: keepalive probes find a dead peer while the client
// waits for a reply whose statement was delivered; the user timeout ends a connection whose
// sent data stays unacknowledged (a stalled send, or probes unanswered), and it takes over
// from the probe count once set.
//   idle 5 s, then a probe every 2 s; the connection fails when what was sent (statement or
//   probe) is unacknowledged for 10 s.
// So a request waiting on a silent server fails after 10 s (its statement unacknowledged) or
// at most about 15 s (delivered, then silence: 5 s idle plus 10 s of unanswered probes). A
// statement that merely runs long is not affected: the server's kernel acknowledges probes
// while the statement runs. Ten seconds of no acknowledgement at all is far beyond any
// retransmission pause of a working network.
constexpr int kKeepIdleSeconds = 5;
constexpr int kKeepIntervalSeconds = 2;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 10'000;

void KeepAlive(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// ConnectOne tries one address until `deadline`; the socket on success, -1 and `err` otherwise.
int ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
               std::string& err) {
  std::string where = SockaddrText(ai->ai_addr);
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = fmt::format("dial tcp {}: socket: {}", where, std::strerror(errno));
    return -1;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = fmt::format("dial tcp {}: connect: {}", where, std::strerror(errno));
      close(fd);
      return -1;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = fmt::format("dial tcp {}: i/o timeout", where);
        close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = fmt::format("dial tcp {}: poll: {}", where, std::strerror(errno));
        close(fd);
        return -1;
      }
      if (n == 0) continue;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        err = fmt::format("dial tcp {}: connect: {}", where, std::strerror(soerr));
        close(fd);
        return -1;
      }
      break;
    }
  }
  // Reads and writes have no timeout: back to blocking mode.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  KeepAlive(fd);
  return fd;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Settings MakeSettings(std::string server, std::string user, std::string password,
                      std::string database) {
  Settings s;
  s.user = std::move(user);
  s.password = std::move(password);
  s.database = std::move(database);
  if (server.empty()) {
    s.host = "localhost";
    s.port = "5432";
    s.address = "localhost:5432";
    return s;
  }
  s.address = server;
  // Any form the one host:port reading refuses (no port, an IPv6 address without brackets)
  // fails every connect as a missing port.
  auto split = base::SplitHostPort(server);
  if (!split) {
    s.missingPort = true;
    return s;
  }
  s.host = std::string(split->host);
  s.port = std::string(split->port);
  return s;
}

Result<std::unique_ptr<Conn>> Conn::Open(const Settings& settings,
                                         std::chrono::milliseconds timeout) {
  if (settings.missingPort) {
    return Fail(fmt::format("dial tcp {0}: address {0}: missing port in address",
                            settings.address));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &list);
  if (rc != 0) {
    return Fail(fmt::format("dial tcp: lookup {}: {}", settings.host, gai_strerror(rc)));
  }
  std::string err = fmt::format("dial tcp {}: no address", settings.address);
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ConnectOne(ai, deadline, err);
  }
  freeaddrinfo(list);
  if (fd < 0) return Fail(err);
  if (settings.sslMode == SslMode::kDisable) {
    return std::unique_ptr<Conn>(
        new Conn(PlainTransport(fd, settings.address), settings.address, timeout));
  }
  TlsOptions tls{settings.sslMode, settings.sslRootCert, settings.host};
  auto transport = StartTls(fd, settings.address, tls, deadline);
  if (!transport) return Fail(transport.error());
  return std::unique_ptr<Conn>(new Conn(std::move(*transport), settings.address, timeout));
}

std::unique_ptr<Conn> Conn::Over(std::unique_ptr<Transport> transport, std::string address,
                                 std::chrono::milliseconds startupTimeout) {
  return std::unique_ptr<Conn>(new Conn(std::move(transport), std::move(address), startupTimeout));
}

Conn::~Conn() = default;  // closes the socket

void Conn::Terminate() {
  if (!transport_) return;
  // A connection dropped because its server stopped answering may have a full send buffer:
  // the goodbye must not wait for it.
  const int fd = transport_->Fd();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  out_.clear();
  WriteTerminate(out_);
  (void)transport_->Write(out_);
  transport_->Goodbye();
  transport_.reset();
}

bool Conn::PeerClosed() const {
  if (!transport_) return true;
  if (pos_ < end_ || transport_->Buffered()) return true;
  pollfd p{transport_->Fd(), POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

Status Conn::send(const Buffer& out) {
  if (!transport_) return Fail(fmt::format("write tcp {}: use of closed connection", address_));
  if (auto s = transport_->Write(out); !s) {
    broken_ = true;
    return s;
  }
  return {};
}

Result<Message> Conn::next() {
  // in_[pos_, end_) holds unparsed bytes. The buffer is only compacted or grown when a message
  // does not fit, so a reply of many messages costs no copying.
  if (pos_ == end_) pos_ = end_ = 0;
  for (;;) {
    auto framed = ParseMessage(std::string_view(in_).substr(pos_, end_ - pos_));
    if (!framed) {
      broken_ = true;
      return Fail(framed.error());
    }
    if (*framed) {
      Message m = (*framed)->message;
      pos_ += (*framed)->size;
      return m;
    }
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (in_.size() - end_ < kReadChunk) in_.resize(std::max(in_.size() * 2, end_ + kReadChunk));
    if (!transport_) {
      broken_ = true;
      return Fail(fmt::format("read tcp {}: use of closed connection", address_));
    }
    auto n = transport_->Read(in_.data() + end_, in_.size() - end_);
    if (!n) {
      broken_ = true;
      return Fail(n.error());
    }
    if (*n == 0) {
      broken_ = true;
      return Fail(fmt::format("pg: server {} closed the connection", address_));
    }
    end_ += *n;
  }
}

std::string ErrorText(const ServerError& e, std::string_view address) {
  return fmt::format("{} #{} {} (addr={})", e.severity, e.code, e.message, QuoteString(address));
}

Error Conn::serverFailure(std::string_view body) {
  auto e = ParseErrorResponse(body);
  if (!e) {
    broken_ = true;
    return e.error();
  }
  const std::string& severity = e->severityPlain.empty() ? e->severity : e->severityPlain;
  bool fatal = severity == "FATAL" || severity == "PANIC";
  return Error{ErrorText(*e, address_), fatal ? ErrorKind::kServerFatal : ErrorKind::kServer,
               e->code, e->constraint};
}

void Conn::noteParameter(std::string_view body) {
  auto p = ParseParameterStatus(body);
  if (!p) return;
  if (p->name == "standard_conforming_strings") standardConformingStrings_ = p->value;
  if (p->name == "client_encoding") clientEncoding_ = p->value;
}

Result<Authentication> Conn::nextAuthentication() {
  auto reply = next();
  if (!reply) return Fail(reply.error());
  if (reply->type == backend::kErrorResponse) return Fail(serverFailure(reply->body));
  if (reply->type != backend::kAuthentication) {
    return Fail(fmt::format("pg: unknown password message response: {}",
                            QuoteByte(static_cast<unsigned char>(reply->type))));
  }
  return ParseAuthentication(reply->body);
}

Status Conn::scram(const Settings& settings, std::string_view mechanisms) {
  auto offered = ParseSaslMechanisms(mechanisms);
  if (!offered) return Fail(offered.error());
  if (std::find(offered->begin(), offered->end(), kScramSha256) == offered->end()) {
    std::string names;
    for (auto name : *offered) names += (names.empty() ? "" : ", ") + std::string(name);
    return Fail(fmt::format("pg: the server offers no SASL mechanism this client speaks: {}",
                            QuoteString(names)));
  }
  ScramClient client(settings.password, NewScramNonce());
  out_.clear();
  WriteSaslInitialResponse(kScramSha256, client.ClientFirst(), out_);
  if (auto sent = send(out_); !sent) return sent;

  auto first = nextAuthentication();
  if (!first) return Fail(first.error());
  if (first->code != kAuthSASLContinue) {
    return Fail(fmt::format("pg: SCRAM: unexpected authentication code: {}", first->code));
  }
  auto final = client.ClientFinal(first->data);
  if (!final) return Fail(final.error());
  out_.clear();
  WriteSaslResponse(*final, out_);
  if (auto sent = send(out_); !sent) return sent;

  auto last = nextAuthentication();
  if (!last) return Fail(last.error());
  if (last->code != kAuthSASLFinal) {
    return Fail(fmt::format("pg: SCRAM: unexpected authentication code: {}", last->code));
  }
  // Checked before the server's "OK": a server that cannot prove it knows the password is
  // refused even when it would let the client in.
  return client.VerifyServerFinal(last->data);
}

Status Conn::authenticate(const Settings& settings, const Authentication& request) {
  switch (request.code) {
    case kAuthOK:
      return {};
    case kAuthCleartextPassword:
      // In clear text the password is for anyone on the path to read.
      if (!transport_->Encrypted()) {
        return Fail(
            "pg: the server asks for the password in clear text over an unencrypted "
            "connection; refused (set TALLYWISE_DB_SSLMODE=verify-full, or have the server use "
            "scram-sha-256)");
      }
      out_.clear();
      WritePassword(settings.password, out_);
      if (auto sent = send(out_); !sent) return sent;
      break;
    case kAuthMD5Password:
      out_.clear();
      WritePassword(Md5Password(settings.user, settings.password, request.data), out_);
      if (auto sent = send(out_); !sent) return sent;
      break;
    case kAuthSASL: {
      // The request's data points into the receive buffer, which the exchange reuses.
      const std::string mechanisms(request.data);
      if (auto s = scram(settings, mechanisms); !s) return s;
      break;
    }
    default:
      return Fail(fmt::format("pg: unknown authentication message response: {}", request.code));
  }
  auto result = nextAuthentication();
  if (!result) return Fail(result.error());
  if (result->code != kAuthOK) {
    return Fail(fmt::format("pg: unexpected authentication code: {}", result->code));
  }
  return {};
}

Status Conn::Startup(const Settings& settings) {
  if (!transport_) return Fail(fmt::format("write tcp {}: use of closed connection", address_));
  SetIoTimeout(transport_->Fd(), startupTimeout_);
  Status started = startup(settings);
  // Statements have no such bound: a long one is the server's to end (statement_timeout), and
  // a server that stops answering is found by keepalive.
  if (transport_) SetIoTimeout(transport_->Fd(), std::chrono::microseconds::zero());
  return started;
}

Status Conn::startup(const Settings& settings) {
  // A NUL would end the field early and let the rest pose as further startup parameters.
  if (HasNul(settings.user)) return Fail("pg: the user name contains a NUL byte");
  if (HasNul(settings.database)) return Fail("pg: the database name contains a NUL byte");
  if (HasNul(settings.password)) return Fail("pg: the password contains a NUL byte");
  out_.clear();
  WriteStartup(settings.user, settings.database, out_);
  if (auto sent = send(out_); !sent) return sent;
  for (;;) {
    auto m = next();
    if (!m) return Fail(m.error());
    switch (m->type) {
      case backend::kErrorResponse:
        return Fail(serverFailure(m->body));
      case backend::kBackendKeyData:
        break;
      case backend::kParameterStatus:
        noteParameter(m->body);
        break;
      case backend::kAuthentication: {
        auto request = ParseAuthentication(m->body);
        if (!request) return Fail(request.error());
        if (auto s = authenticate(settings, *request); !s) return s;
        break;
      }
      case backend::kReadyForQuery:
        if (auto r = ParseReadyForQuery(m->body); !r) return Fail(r.error());
        started_ = true;
        return {};
      default:
        return Fail(fmt::format("pg: unknown startup message response: {}",
                                QuoteByte(static_cast<unsigned char>(m->type))));
    }
  }
}

Status Conn::usable() const {
  // Values travel as quoted literals with quotes doubled. That is complete only while the
  // server takes backslashes literally and no character of the client encoding can hide a
  // quote byte inside a multi-byte sequence; UTF8 and SQL_ASCII never do.
  if (standardConformingStrings_ != "on") {
    return Fail(fmt::format(
        "pg: refusing to send statements: the server reports standard_conforming_strings={}, "
        "quoted literals need \"on\"",
        QuoteString(standardConformingStrings_)));
  }
  if (clientEncoding_ != "UTF8" && clientEncoding_ != "SQL_ASCII") {
    return Fail(fmt::format(
        "pg: refusing to send statements: the server reports client_encoding={}, "
        "quoted literals need \"UTF8\" or \"SQL_ASCII\"",
        QuoteString(clientEncoding_)));
  }
  return {};
}

Result<std::int64_t> Conn::Query(std::string_view sql, RowSink* sink) {
  if (auto sent = Send(sql); !sent) return Fail(sent.error());
  return Receive(sink);
}

Status Conn::Send(std::string_view sql) {
  if (!started_) return Fail("pg: connection not started");
  if (awaitingReply_) return Fail("pg: the reply to the previous statement was not read");
  if (auto ok = usable(); !ok) return Fail(ok.error());
  if (HasNul(sql)) return Fail("pg: the statement contains a NUL byte");
  out_.clear();
  bound_ = Bound{};
  WriteQuery(sql, out_);
  // Set before sending: a send that fails part-way leaves a reply that may or may not come.
  awaitingReply_ = true;
  return send(out_);
}

Result<std::int64_t> Conn::Execute(std::string_view sql, std::span<const Param> params,
                                   RowSink* sink) {
  if (auto sent = SendBound(sql, params); !sent) return Fail(sent.error());
  return Receive(sink);
}

Status Conn::SendBound(std::string_view sql, std::span<const Param> params) {
  if (!started_) return Fail("pg: connection not started");
  if (awaitingReply_) return Fail("pg: the reply to the previous statement was not read");
  if (HasNul(sql)) return Fail("pg: the statement contains a NUL byte");
  // Bound values need no quoting, but they are UTF-8 text: a server that takes the client's
  // bytes as another encoding would store them garbled.
  if (clientEncoding_ != "UTF8" && clientEncoding_ != "SQL_ASCII") {
    return Fail(fmt::format(
        "pg: refusing to send statements: the server reports client_encoding={}, bound text "
        "values need \"UTF8\" or \"SQL_ASCII\"",
        QuoteString(clientEncoding_)));
  }
  if (params.size() > kMaxParameters) {
    return Fail(fmt::format("pg: {} parameters; a statement takes at most {}", params.size(),
                            kMaxParameters));
  }
  out_.clear();
  for (const std::string& name : closing_) WriteCloseStatement(name, out_);
  closing_.clear();
  bound_ = Bound{};
  bound_.active = true;
  if (const std::string* name = statements_.Find(sql)) {
    bound_.cached = true;
    bound_.name = *name;
  } else {
    if (auto evicted = statements_.MakeRoom()) WriteCloseStatement(*evicted, out_);
    bound_.parsing = true;
    bound_.name = statements_.NextName();
    bound_.sql = std::string(sql);
    WriteParse(bound_.name, sql, out_);
  }
  WriteBind("", bound_.name, params, out_);
  WriteDescribePortal("", out_);
  WriteExecute("", out_);
  WriteSync(out_);
  awaitingReply_ = true;
  return send(out_);
}

bool Conn::ReplyArrives(std::chrono::microseconds wait) {
  if (pos_ < end_ || !transport_ || transport_->Buffered()) return true;
  pollfd p{transport_->Fd(), POLLIN, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  int n;
  do {
    n = ::ppoll(&p, 1, &timeout, nullptr);
  } while (n < 0 && errno == EINTR);
  return n != 0;  // ready, or a failure that the read will meet too
}

Result<std::int64_t> Conn::Receive(RowSink* sink) {
  if (!awaitingReply_) return Fail("pg: no statement was sent");
  std::optional<Error> first;  // the first error met is the result
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  bool described = false;
  std::int64_t rows = 0;
  std::size_t received = 0;
  for (;;) {
    auto m = next();
    if (!m) return Fail(first ? *first : m.error());
    received += 5 + m->body.size();
    if (received > kMaxReplySize) {
      broken_ = true;  // the rest of the reply is never read: the connection is dropped
      return Fail(fmt::format("pg: reply from {} exceeds {} bytes", address_, kMaxReplySize));
    }
    switch (m->type) {
      case backend::kRowDescription: {
        auto names = ParseRowDescription(m->body);
        if (!names) {
          broken_ = true;
          return Fail(names.error());
        }
        described = true;
        if (sink != nullptr && !first) {
          if (auto s = sink->Columns(*names); !s) note(s.error());
        }
        break;
      }
      case backend::kDataRow: {
        if (auto s = ParseDataRow(m->body, values_); !s) {
          broken_ = true;
          return Fail(s.error());
        }
        if (!described) {
          note(Error{"pg: data row without row description"});
        } else if (sink != nullptr && !first) {
          if (auto s = sink->Row(values_); !s) note(s.error());
        }
        break;
      }
      case backend::kCommandComplete: {
        auto n = ParseCommandComplete(m->body);
        if (!n) {
          broken_ = true;
          return Fail(n.error());
        }
        rows = *n;
        described = false;
        break;
      }
      case backend::kErrorResponse: {
        Error e = serverFailure(m->body);
        // A prepared statement the server can no longer run as prepared (a table it reads
        // changed its columns: "cached plan must not change result type"), or that is gone, is
        // prepared afresh next time.
        if (bound_.cached && (e.sqlstate == "0A000" || e.sqlstate == "26000")) {
          statements_.Forget(bound_.name);
          if (e.sqlstate == "0A000") closing_.push_back(bound_.name);
          bound_.cached = false;
        }
        note(std::move(e));
        if (broken_) return Fail(*first);
        break;
      }
      case backend::kParseComplete:
      case backend::kBindComplete:
      case backend::kCloseComplete:
      case backend::kNoData:
      case backend::kPortalSuspended:
      case backend::kParameterDescription: {
        if (!bound_.active || (m->type == backend::kParseComplete && !bound_.parsing)) {
          broken_ = true;  // a reply of the extended protocol to a statement that did not ask
          return Fail(fmt::format("pg: unexpected message type 0x{:02x}",
                                  static_cast<unsigned char>(m->type)));
        }
        Status valid;
        if (m->type == backend::kParameterDescription) {
          if (auto types = ParseParameterDescription(m->body); !types) valid = Fail(types.error());
        } else {
          valid = ParseEmpty(m->body, "extended protocol reply");
        }
        if (!valid) {
          broken_ = true;
          return Fail(valid.error());
        }
        if (m->type == backend::kParseComplete) {
          statements_.Add(std::move(bound_.sql), bound_.name);
          bound_.parsing = false;
        }
        if (m->type == backend::kNoData) described = false;
        // Execute asks for every row, so a suspended portal means the server stopped early.
        if (m->type == backend::kPortalSuspended) note(Error{"pg: the portal was suspended"});
        break;
      }
      case backend::kParameterStatus:
        noteParameter(m->body);
        break;
      case backend::kNoticeResponse:
      case backend::kEmptyQueryResponse:
        break;
      case backend::kReadyForQuery: {
        auto status = ParseReadyForQuery(m->body);
        if (!status) {
          broken_ = true;
          return Fail(status.error());
        }
        awaitingReply_ = false;
        bound_ = Bound{};
        transactionStatus_ = *status;
        if (pos_ == end_ && in_.size() > kKeptBuffer) {
          in_ = std::string();
          pos_ = end_ = 0;
        }
        if (first) return Fail(*first);
        return rows;
      }
      default:
        // An unexpected type means we no longer know where the reply ends.
        broken_ = true;
        return Fail(fmt::format("pg: unexpected message type 0x{:02x}",
                                static_cast<unsigned char>(m->type)));
    }
  }
}

}  // namespace tallywise::pgwire
