// session.hpp: the input and output of one connection.
//
// A Session reads requests from a Transport with Beast's HTTP/1.1 parser, hands each parsed
// request to its RequestHandler (the engine's, in the server) and completes its answer; it serves keep-alive and pipelined requests
// one after another until the client closes, a request is not valid HTTP (answered 400, folded
// header lines included, or 431 / 413 over the size limits, 501 for a transfer coding other
// than "chunked", then closed), an answer ends the connection, or the engine stops (waiting for
// a next request ends at once; a request in progress is answered first). It owns the
// per-connection input and output memory (the read buffer and the answer's writer), all of it
// bounded (limits.hpp); the handler owns the request record it reuses.
//
// Example (one thread per accepted socket, see listener.hpp):
//   SocketTransport transport(std::move(socket));
//   Session session(handler, transport, transport.PeerIP(), transport.PeerIsIPv4(), &stop);
//   if (session.Serve()) transport.CloseGracefully();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/http1/requesthandler.hpp"
#include "server/response/response.hpp"

namespace tallywise::server {

class StopSignal;

class Session {
 public:
  // `handler`, `transport` and `stop` (watched while waiting for a request; may be null) must
  // outlive the session.
  Session(RequestHandler& handler, Transport& transport, std::string_view peerIP, bool peerIsIPv4,
          const StopSignal* stop);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serve serves requests until the connection ends. Returns true when the connection should be
  // closed gracefully (an answer may still be in flight), false when it is simply over.
  bool Serve();

 private:
  enum class Read { kOk, kClosed, kBad, kHeaderTooLarge, kBodyTooLarge, kUnsupportedCoding };
  Read readRequest(ParsedRequest& s);
  // Reads more bytes into in_; false at the end of the stream. `idle`: no byte of the next
  // request has come yet, so a stop ends the wait.
  bool fill(bool idle = false);
  [[nodiscard]] bool stopping() const;
  void sendPlainError(int code, std::string_view detail);

  RequestHandler& handler_;
  Transport& transport_;
  const StopSignal* stop_;
  std::string peerIP_;
  bool peerIsIPv4_;
  std::vector<char> in_;
  std::size_t begin_ = 0, end_ = 0;  // the unparsed bytes of in_
  bool keepAlive_ = true;
  ResponseWriter writer_;
};

}  // namespace tallywise::server
