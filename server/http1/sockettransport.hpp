// sockettransport.hpp: the Transport of an accepted TCP connection.
//
// SocketTransport reads and writes the connection's socket for its Session: reads that can
// also wait for the stop signal, gathered writes that fail with a NetworkError naming both
// ends, and a close that does not lose an answer still in flight. It closes the socket when
// destroyed.
//
// Example:
//   SocketTransport transport(std::move(socket));
//   Session session(handler, transport, transport.PeerIP(), transport.PeerIsIPv4(), &stop);
//   if (session.Serve()) transport.CloseGracefully();
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/response/response.hpp"

namespace tallywise::server {

// A peer's address as the log shows it ("10.1.2.3"; IPv4-mapped IPv6 addresses in their IPv4
// form), and whether it is an IPv4 address. Empty when the socket has no peer any more.
struct PeerAddress {
  std::string ip;
  bool isIPv4 = false;
};
[[nodiscard]] PeerAddress PeerAddressOf(const boost::asio::ip::tcp::socket& socket);

// SocketTransport is a Transport over a connected TCP socket.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(boost::asio::ip::tcp::socket socket);
  ~SocketTransport() override;

  std::size_t ReadSome(char* data, std::size_t size) override;
  std::size_t ReadUnlessStopped(char* data, std::size_t size, int stopFd) override;
  void Write(std::span<const std::string_view> parts) override;
  // Ends the connection without losing an answer still in flight: stops sending, reads what
  // the client still sends for a short while, then closes.
  void CloseGracefully();

  // The peer's address as the log shows it ("10.1.2.3"; IPv4-mapped IPv6 addresses in their
  // IPv4 form), and whether it is an IPv4 address.
  [[nodiscard]] std::string_view PeerIP() const { return peer_.ip; }
  [[nodiscard]] bool PeerIsIPv4() const { return peer_.isIPv4; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string local_, remote_;  // "host:port", for error texts
  PeerAddress peer_;
};

}  // namespace tallywise::server
