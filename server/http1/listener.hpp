// listener.hpp: listening on an address, and serving every accepted connection on a thread.
//
// Listen opens the listening socket. AcceptConnections takes connections from it until the stop
// is raised or accepting fails for good; each one gets a slot of the connection cap (over the
// cap it is answered 503 and closed at once, and the caller is told so that it can log the
// answer) and a thread of its own with a small stack, on which a Session serves it with a
// RequestHandler made for it, then closes it gracefully. Accepting out of descriptors or memory
// waits (5 ms, doubling up to 1 s) and tries again. An accept that can never succeed raises the
// stop, so that the connections still running end as they do in a stop, and returns its error.
//
// Example:
//   static boost::asio::io_context io;   // sockets use it for their whole life
//   static ConnectionSlots slots(ConnectionCap(RaiseDescriptorLimit()));
//   auto acceptor = Listen(io, ":1323");
//   if (!acceptor) return std::unexpected(acceptor.error());
//   Status accepted = AcceptConnections(*acceptor, ":1323", slots, ProcessStopSignal(),
//                                       [] { return std::make_unique<Echo>(); }, logRefusal);
//   (void)slots.WaitForNone(deadline);   // stopped or failed: let the sessions finish
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "server/http1/connections.hpp"
#include "server/http1/requesthandler.hpp"
#include "server/http1/sockettransport.hpp"
#include "server/http1/stop.hpp"

namespace tallywise::server {

// Makes the handler of one new connection; called on that connection's thread.
using HandlerFactory = std::function<std::unique_ptr<RequestHandler>()>;

// A connection answered 503 and closed because the cap was reached, as the access log needs it.
struct Refusal {
  PeerAddress peer;
  std::chrono::system_clock::time_point end;  // when the answer had been sent
  std::chrono::nanoseconds latency;           // from the accept to the close
  std::size_t held;                           // the connections held at that moment
};

// Told of each refusal, on the accepting thread; it must not block for long.
using RefusalObserver = std::function<void(const Refusal&)>;

// Listen opens a listening TCP socket on `address`: ":1323" is every interface (IPv6 and IPv4
// on one socket where the system allows), or a host and port ("127.0.0.1:8080", "[::1]:8080",
// "localhost:8080"). Errors read like Go's: "listen tcp :1323: bind: address already in use",
// "listen tcp: address 1323: missing port in address".
[[nodiscard]] Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io,
                                                           std::string_view address);

// AcceptConnections serves `acceptor` (see the file comment) until `stop` is raised, then closes
// it and returns success; the connections still running go on and see the stop themselves
// (slots.WaitForNone waits for them). When an accept fails in a way that cannot succeed later,
// it closes the listener, raises `stop` (the connections still running then end as in a stop)
// and returns the error ("accept tcp ADDRESS: accept: ..."). `address` is only for error texts.
// `slots`, `stop` and the I/O context of `acceptor` must outlive every connection;
// `makeHandler` is copied into each connection's thread; `refused` (may be empty) is called
// for each connection answered 503 over the cap.
[[nodiscard]] Status AcceptConnections(boost::asio::ip::tcp::acceptor& acceptor,
                                       std::string_view address, ConnectionSlots& slots,
                                       StopSignal& stop, const HandlerFactory& makeHandler,
                                       const RefusalObserver& refused = {});

}  // namespace tallywise::server
