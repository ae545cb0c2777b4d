#include "server/http1/listener.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace tallywise::server {
namespace {

// Whether this host can bind the IPv6 loopback address (a network namespace may have none).
bool HaveIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The listening address Listen chose for `address` (port 0: any free port), or its error.
std::string Listened(std::string_view address) {
  boost::asio::io_context io;
  auto acceptor = Listen(io, address);
  if (!acceptor) return acceptor.error().message;
  const auto local = acceptor->local_endpoint().address();
  return local.is_unspecified() ? "every interface" : "on " + local.to_string();
}

TEST(Listen, AddressForms) {
  struct Case {
    const char* address;
    const char* want;
    bool ipv6;
  };
  const Case cases[] = {
      {":0", "every interface", false},
      {"127.0.0.1:0", "on 127.0.0.1", false},
      {"[127.0.0.1]:0", "on 127.0.0.1", false},
      {"[::1]:0", "on ::1", true},
      // An IPv6 address without brackets is split at its last colon.
      {"::1:0", "on ::1", true},
      {"1323", "listen tcp: address 1323: missing port in address", false},
      {"localhost", "listen tcp: address localhost: missing port in address", false},
      {"", "listen tcp: address : missing port in address", false},
      {":", "listen tcp: lookup tcp/: unknown port", false},
      {":http", "listen tcp: lookup tcp/http: unknown port", false},
      {":65536", "listen tcp: lookup tcp/65536: unknown port", false},
      {":+1", "listen tcp: lookup tcp/+1: unknown port", false},
      {"127.0.0.1:1 ", "listen tcp: lookup tcp/1 : unknown port", false},
      {"[::1]", "listen tcp: lookup tcp/1]: unknown port", false},
      {"[::1]:0:", "listen tcp: lookup tcp/: unknown port", false},
  };
  const bool ipv6 = HaveIPv6Loopback();
  for (const Case& c : cases) {
    if (c.ipv6 && !ipv6) continue;
    EXPECT_EQ(Listened(c.address), c.want) << c.address;
  }
}

}  // namespace
}  // namespace tallywise::server
