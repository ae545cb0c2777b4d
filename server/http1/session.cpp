#include "server/http1/session.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
// GCC 12 sees boost::optional's storage inside Beast's parser as maybe uninitialised (a false
// alarm in the library's inlined code); the warning is off for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "server/http1/limits.hpp"
#include "server/http1/stop.hpp"
#include "server/response/status.hpp"
#include "server/routing/location.hpp"
#include "server/routing/urlcodec.hpp"

namespace tallywise::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

std::string_view view(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Beast's parser, filling the handler's request record directly.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(ParsedRequest& state) : state_(state) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    state_.method.assign(view(method));
    state_.target.assign(view(target));
    state_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Fields after a chunked body (trailers) are not request headers: a client could otherwise
    // slip a Cookie or X-Forwarded-For past a proxy that only looks at the head.
    if (!headerDone_) state_.AddHeader(view(name), view(value));
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The announced length is only a claim: room for it is made as the bytes arrive, so that
    // a header alone cannot make the server set aside the whole body limit.
    if (length) {
      state_.body.reserve(static_cast<std::size_t>(std::min(*length, kBodyReserveBytes)));
    }
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    state_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    state_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ParsedRequest& state_;
  bool headerDone_ = false;
};

// Whether `head`, the next consumed bytes of a request head, holds a folded header line: a line
// end followed by a blank (obs-fold). Beast joins such lines into one value, which a proxy in
// front may read differently, so the request is refused instead. `lineEnded` carries whether
// the bytes before `head` ended a line, and is updated.
bool hasFoldedLine(std::string_view head, bool& lineEnded) {
  for (const char c : head) {
    if (lineEnded && (c == ' ' || c == '\t')) return true;
    lineEnded = c == '\n';
  }
  return false;
}

// Splits the request target into the decoded path and the raw query. False when the target is
// neither a path, an absolute URL, "*", nor (for CONNECT) an authority, or when the path does
// not decode.
bool splitTarget(ParsedRequest& s) {
  std::string_view target = s.target;
  std::string_view rawPath;
  std::string_view query;
  const std::size_t question = target.find('?');
  const bool hasQuery = question != std::string_view::npos;
  if (hasQuery) query = target.substr(question + 1);
  std::string_view beforeQuery = target.substr(0, question);
  if (beforeQuery.starts_with('/')) {
    rawPath = beforeQuery;
  } else if (target == "*") {
    rawPath = "*";
  } else if (std::size_t scheme = beforeQuery.find("://");
             scheme != std::string_view::npos && scheme > 0) {
    const std::string_view rest = beforeQuery.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (s.method == "CONNECT") {
    rawPath = {};
    query = {};
  } else {
    return false;
  }
  s.rawQuery = query;
  return PathUnescape(rawPath, s.path);
}

}  // namespace

// ---- Session ----

Session::Session(RequestHandler& handler, Transport& transport, std::string_view peerIP,
                 bool peerIsIPv4, const StopSignal* stop)
    : handler_(handler),
      transport_(transport),
      stop_(stop),
      peerIP_(peerIP),
      peerIsIPv4_(peerIsIPv4),
      in_(kInitialReadBuffer),
      writer_(transport, handler.DateClock()) {}

bool Session::stopping() const { return stop_ != nullptr && stop_->Raised(); }

bool Session::fill(bool idle) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (in_.size() - end_ < kReadChunk) {
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Only a header in the making needs more room; it is bounded by the header limit.
    const std::size_t cap = kMaxHeaderBytes + 2 * kReadChunk;
    if (in_.size() - end_ < kReadChunk && in_.size() < cap) {
      in_.resize(std::min(cap, std::max(in_.size() * 2, end_ + kReadChunk)));
    }
    if (end_ == in_.size()) return false;
  }
  char* const at = in_.data() + end_;
  const std::size_t room = in_.size() - end_;
  const std::size_t n = idle && stop_ != nullptr
                            ? transport_.ReadUnlessStopped(at, room, stop_->Fd())
                            : transport_.ReadSome(at, room);
  end_ += n;
  return n > 0;
}

Session::Read Session::readRequest(ParsedRequest& s) {
  RequestParser parser(s);
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  auto failure = [](const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return Read::kHeaderTooLarge;
    if (ec == bhttp::error::body_limit) return Read::kBodyTooLarge;
    return Read::kBad;
  };

  bool forceClose = false;
  bool lineEnded = false;  // whether the head consumed so far ends with a line end
  // Nothing of the next request yet: the connection is idle, and a stop ends it here.
  if (begin_ == end_ && !fill(/*idle=*/true)) return Read::kClosed;
  while (!parser.is_header_done()) {
    if (end_ > begin_) {
      beast::error_code ec;
      const std::size_t n =
          parser.put(asio::const_buffer(in_.data() + begin_, end_ - begin_), ec);
      if (hasFoldedLine(std::string_view(in_.data() + begin_, n), lineEnded)) return Read::kBad;
      begin_ += n;
      if (ec && ec != bhttp::error::need_more) return failure(ec);
      if (!ec) continue;
    }
    if (!fill()) return Read::kClosed;
  }

  // The only transfer coding understood is a lone "chunked". Any other (or "chunked" with
  // further codings) would leave the body's end to a guess, and a guess that differs from a
  // proxy's in front lets a body be read as the next request; such a request is refused.
  if (const std::size_t codings = s.CountHeader("Transfer-Encoding"); codings > 0) {
    if (codings != 1 || !EqualFold(s.FindHeader("Transfer-Encoding"), "chunked")) {
      return Read::kUnsupportedCoding;
    }
    // An HTTP/1.0 client may not know the coding it sent; the connection ends after the answer.
    if (s.version < 11) forceClose = true;
  }

  if (!parser.is_done()) {
    const std::string_view expect = s.FindHeader("Expect");
    if (EqualFold(expect, "100-continue")) {
      // The client waits for this before it sends the body.
      if (s.version >= 11 && end_ == begin_) {
        const std::string_view parts[] = {"HTTP/1.1 100 Continue\r\n\r\n"};
        transport_.Write(parts);
      }
    } else if (s.CountHeader("Expect") > 0) {
      sendPlainError(417, "");
      return Read::kClosed;
    }
  }
  parser.eager(true);
  while (!parser.is_done()) {
    if (end_ > begin_) {
      beast::error_code ec;
      const std::size_t n = parser.put(asio::const_buffer(in_.data() + begin_, end_ - begin_), ec);
      begin_ += n;
      if (ec && ec != bhttp::error::need_more) return failure(ec);
      if (parser.is_done()) break;
      if (!ec && n > 0) continue;
    }
    if (!fill()) return Read::kClosed;
  }
  keepAlive_ = parser.keep_alive() && !forceClose;
  return Read::kOk;
}

void Session::sendPlainError(int code, std::string_view detail) {
  std::string body = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) body.append(": ").append(detail);
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  const std::string_view parts[] = {head, body};
  try {
    transport_.Write(parts);
  } catch (const NetworkError&) {
    // The client is gone already; nothing more to tell it.
  }
}

bool Session::Serve() {
  for (;;) {
    ParsedRequest& s = handler_.NextRequest();
    s.peerIP = peerIP_;
    s.peerIsIPv4 = peerIsIPv4_;
    Read read;
    try {
      read = readRequest(s);
    } catch (const NetworkError&) {
      return false;  // the 100 Continue could not be sent
    }
    switch (read) {
      case Read::kOk:
        break;
      case Read::kClosed:
        return false;
      case Read::kBad:
        sendPlainError(400, "");
        return true;
      case Read::kHeaderTooLarge:
        sendPlainError(431, "");
        return true;
      case Read::kBodyTooLarge:
        sendPlainError(413, "");
        return true;
      case Read::kUnsupportedCoding:
        sendPlainError(501, "Unsupported transfer encoding");
        return true;
    }
    if (s.version >= 11 && s.method != "CONNECT") {
      const std::size_t hosts = s.CountHeader("Host");
      if (hosts != 1) {
        sendPlainError(400, hosts == 0 ? "missing required Host header" : "too many Host headers");
        return true;
      }
    }
    if (!splitTarget(s)) {
      sendPlainError(400, "");
      return true;
    }

    // Once the engine stops, this is the connection's last answer, and it says so.
    writer_.Reset(ResponseWriter::Request{.head = s.method == "HEAD",
                                          .http11 = s.version >= 11,
                                          .keepAlive = keepAlive_ && !stopping()});
    try {
      handler_.Handle(writer_);
      writer_.Finish();
    } catch (const NetworkError&) {
      return false;
    } catch (...) {
      // The engine's recovery step catches what handlers throw; what is left is a failure of
      // the engine itself while answering. The connection cannot go on.
      return true;
    }
    if (!writer_.KeepAlive()) return !writer_.Failed();
    // The stop came while the answer was on its way out, after its headers.
    if (stopping()) return true;

    // Between requests only what a normal request needs is kept.
    if (in_.size() > 4 * kInitialReadBuffer && end_ - begin_ <= kInitialReadBuffer) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      in_.resize(kInitialReadBuffer);
      in_.shrink_to_fit();
    }
  }
}

}  // namespace tallywise::server
