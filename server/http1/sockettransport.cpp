/*
 * Carries a session's bytes over a TCP socket. Reads report a failure as 0, just like the end of
 * the stream, whereas a failed write throws a NetworkError. The endpoint texts for that error are
 * taken at construction, since a broken socket may no longer know its peer. A connection ends
 * either through the draining close or directly in the destructor.
 */
#include "server/http1/sockettransport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/write.hpp>

namespace tallywise::server {

namespace asio = boost::asio;

namespace {

// "host:port" as error texts show it; IPv4-mapped IPv6 addresses in their IPv4 form.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace

PeerAddress PeerAddressOf(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  // The family is asked after unmapping, so an IPv4 client accepted on an IPv6 socket counts as
  // IPv4.
  return PeerAddress{address.to_string(), address.is_v4()};
}

// Only socket_ may be used here, as the parameter has been moved from. An endpoint that cannot be
// read leaves its text empty and does not fail the construction.
SocketTransport::SocketTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local);
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(remote);
  peer_ = PeerAddressOf(socket_);
}

SocketTransport::~SocketTransport() {
  boost::system::error_code ec;
  // The error_code overload keeps the destructor from throwing; after CloseGracefully the socket
  // is already closed and this does nothing.
  socket_.close(ec);
}

std::size_t SocketTransport::ReadSome(char* data, std::size_t size) {
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
  return ec ? 0 : n;
}

std::size_t SocketTransport::ReadUnlessStopped(char* data, std::size_t size, int stopFd) {
  // A negative descriptor means there is no stop to watch, so a plain read does.
  if (stopFd < 0) return ReadSome(data, size);
  const int fd = socket_.native_handle();
  for (;;) {
    // Under load the next request is usually there already: one call, no poll.
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // An interrupted poll leaves both revents at 0, so the loop simply starts again with recv.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
    // The socket is looked at before the stop, so bytes that arrive together with it are still
    // returned.
    if (fds[0].revents != 0) continue;  // bytes, the end, or a failure: recv tells which
    if (fds[1].revents != 0) return 0;  // stopped while idle
  }
}

void SocketTransport::Write(std::span<const std::string_view> parts) {
  std::array<asio::const_buffer, 16> small;
  std::vector<asio::const_buffer> large;
  std::size_t count = 0;
  // Only non-empty parts count towards the 16 that fit on the stack: 20 parts, 5 of them empty,
  // need no allocation, while 17 non-empty ones go to the vector.
  for (std::string_view part : parts) count += !part.empty();
  if (count == 0) return;
  std::span<asio::const_buffer> buffers;
  if (count <= small.size()) {
    buffers = std::span(small.data(), count);
  } else {
    large.resize(count);
    buffers = large;
  }
  std::size_t i = 0;
  for (std::string_view part : parts) {
    // The buffers point at the callers' bytes without copying them; the write below returns only
    // when all are sent or it has failed, so they need to live no longer than this call.
    if (!part.empty()) buffers[i++] = asio::const_buffer(part.data(), part.size());
  }
  boost::system::error_code ec;
  asio::write(socket_, buffers, ec);
  if (ec) {
    throw NetworkError(std::error_code(ec.value(), std::system_category()), "write", local_,
                       remote_, "write");
  }
}

void SocketTransport::CloseGracefully() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Closing with unread input makes the kernel reset the connection, which can destroy the
  // answer before the client has read it; so read (and drop) what still comes, briefly.
  const int fd = socket_.native_handle();
  // The deadline is fixed once and each poll gets only what remains: after 200 ms of input the
  // next wait is at most 300 ms, so a client that keeps sending cannot prolong the close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::size_t drained = 0;
  char scratch[4096];
  // The second bound, 1 MiB, is tested before each read, so the total can pass it by less than one
  // scratch buffer.
  while (drained < (1 << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  socket_.close(ec);
}

}  // namespace tallywise::server
