#include "server/http1/listener.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "server/http1/limits.hpp"
#include "server/http1/session.hpp"
#include "server/http1/sockettransport.hpp"

namespace tallywise::server {

namespace asio = boost::asio;

namespace {

// The error texts read like Go's: "listen tcp :1323: bind: address already in use".
Error netError(std::string_view op, std::string_view address, std::string_view call,
               const boost::system::error_code& ec) {
  return Error{fmt::format("{} tcp {}: {}: {}", op, address, call, AsciiLowered(ec.message()))};
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

struct ConnectionStart {
  HandlerFactory makeHandler;
  const StopSignal* stop;
  ConnectionSlots* slots;
  asio::ip::tcp::socket socket;
};

// Answers a connection over the cap with 503 and closes it. The send never waits: on a socket
// just accepted the answer fits its buffer, and if it does not, the client only sees the close.
void refuseConnection(asio::ip::tcp::socket& socket) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] const ssize_t n =
      ::send(socket.native_handle(), kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  socket.close(ec);
}

void* connectionMain(void* argument) {
  ConnectionSlots* slots = nullptr;
  {
    std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
    slots = start->slots;
    try {
      SocketTransport transport(std::move(start->socket));
      bool graceful;
      {
        const std::unique_ptr<RequestHandler> handler = start->makeHandler();
        Session session(*handler, transport, transport.PeerIP(), transport.PeerIsIPv4(),
                        start->stop);
        graceful = session.Serve();
      }
      if (graceful) transport.CloseGracefully();
    } catch (...) {
      // Out of memory, most likely; this connection ends, the server goes on.
    }
  }
  // Everything the connection allocated is freed by now, so a trim can give it back. The last
  // step: a stop waiting for this connection may free the engine right after.
  slots->Release();
  return nullptr;
}

// Starts a thread with a small stack for one connection; ConnectionSlots::Release, the thread's
// last step, sees that it is joined and lets a stop know it has ended. False when no thread
// could be made (the connection is then closed).
bool startConnection(const HandlerFactory& makeHandler, const StopSignal& stop,
                     ConnectionSlots& slots, asio::ip::tcp::socket socket) {
  auto start = std::make_unique<ConnectionStart>(
      ConnectionStart{makeHandler, &stop, &slots, std::move(socket)});
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kConnectionStackSize);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, connectionMain, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  (void)start.release();  // the thread owns it now
  return true;
}

}  // namespace

Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("listen tcp: address {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
      portText.empty()) {
    return Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", portText));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system allows it.
    endpoints.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    endpoints.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    boost::system::error_code parseError;
    const asio::ip::address ip = asio::ip::make_address(host, parseError);
    if (!parseError) {
      endpoints.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      asio::ip::tcp::resolver resolver(io);
      boost::system::error_code lookupError;
      const auto results = resolver.resolve(host, std::string(portText), lookupError);
      if (lookupError) {
        return Fail(
            fmt::format("listen tcp: lookup {}: {}", host, AsciiLowered(lookupError.message())));
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
  }

  Error last{"listen tcp " + std::string(address) + ": no address"};
  for (const auto& endpoint : endpoints) {
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      last = netError("listen", address, "socket", ec);
      continue;
    }
    if (endpoint.address().is_v6() && host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      last = netError("listen", address, "bind", ec);
      // Only a missing IPv6 stack moves on to IPv4; a taken port is final.
      if (ec == asio::error::address_family_not_supported ||
          ec.value() == EADDRNOTAVAIL) {
        continue;
      }
      return std::unexpected(last);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(netError("listen", address, "listen", ec));
    return acceptor;
  }
  return std::unexpected(last);
}


Status AcceptConnections(asio::ip::tcp::acceptor& acceptor, std::string_view address,
                         ConnectionSlots& slots, StopSignal& stop,
                         const HandlerFactory& makeHandler, const RefusalObserver& refused) {
  // Accepting waits in poll beside the stop signal, so the acceptor itself must not block.
  {
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (!WaitReadableUnlessStopped(acceptor.native_handle(), stop)) break;
    asio::ip::tcp::socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        // The listener is of no more use. The connections still running must not be cut off,
        // nor left running while the caller tears down what they use: they end as in a stop.
        Error failed = netError("accept", address, "accept", ec);
        boost::system::error_code closeError;
        acceptor.close(closeError);
        stop.Raise();
        return std::unexpected(std::move(failed));
      }
      // Out of descriptors or memory: wait a little and try again, as long as it takes.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!slots.TryAcquire()) {
      const auto accepted = std::chrono::steady_clock::now();
      PeerAddress peer = PeerAddressOf(socket);
      refuseConnection(socket);
      if (refused) {
        refused(Refusal{std::move(peer), std::chrono::system_clock::now(),
                        std::chrono::steady_clock::now() - accepted, slots.Live()});
      }
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!startConnection(makeHandler, stop, slots, std::move(socket))) {
      slots.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Stopping. No new connection from here on; the sessions see the raised signal themselves.
  boost::system::error_code ec;
  acceptor.close(ec);
  return {};
}

}  // namespace tallywise::server
