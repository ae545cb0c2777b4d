// socket_file.cpp: SocketTransport::WriteFile, bodies sent from a file with sendfile(2).
//
// The head goes out with MSG_MORE, so that it shares its packet with the first bytes of the
// body. sendfile has no MSG_NOSIGNAL: a write to a connection the peer has closed would raise
// SIGPIPE, which the engine ignores for the whole process (Engine::Default).
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include "server/session.hpp"

namespace tallywise::server {

namespace {

// Waits until the socket takes more bytes, should it be in non-blocking mode.
void awaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void SocketTransport::WriteFile(std::string_view head, const FileBytes& body) {
  if (body.fd < 0) return Transport::WriteFile(head, body);
  const int fd = socket_.native_handle();
  auto fail = [&](int error) {
    throw NetworkError(std::error_code(error, std::system_category()), "write", local_, remote_,
                       "write");
  };
  while (!head.empty()) {
    const ssize_t n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        awaitWritable(fd);
        continue;
      }
      fail(errno);
    }
    head.remove_prefix(static_cast<std::size_t>(n));
  }
  off_t offset = static_cast<off_t>(body.offset);
  std::size_t left = body.bytes.size();
  while (left > 0) {
    const ssize_t n = ::sendfile(fd, body.fd, &offset, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        awaitWritable(fd);
        continue;
      }
      fail(errno);
    }
    if (n == 0) fail(EIO);  // the file is shorter than it claims: it cannot be, it is sealed
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tallywise::server
