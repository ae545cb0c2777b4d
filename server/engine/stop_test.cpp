// Stopping a serving engine: the real accept loop and sessions over loopback sockets, stopped by
// a StopSignal of the test's own.
#include "server/http1/stop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/engine/engine.hpp"

namespace tallywise::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connected client socket, or -1.
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes, or until `limit` passes.
std::string readToEnd(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return out + "<timed out>";
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// An engine with one route, serving on a free loopback port on a thread of its own until its
// StopSignal is raised.
struct ServingEngine {
  explicit ServingEngine(std::chrono::milliseconds grace) : port(freePort()) {
    SetMode(Mode::kRelease);
    engine = Engine::Default();
    engine->SetStopSignal(stop, grace);
    engine->GET("/", "root", [](Context& c) { c.Write("hello"); });
    served = std::async(std::launch::async,
                        [this] { return engine->Run("127.0.0.1:" + std::to_string(port)); });
    for (int i = 0; i < 200; ++i) {
      if (const int fd = dial(port); fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // A new client connection, or -1 when refused.
  [[nodiscard]] int client() const { return dial(port); }

  StopSignal stop;
  std::unique_ptr<Engine> engine;
  int port;
  std::future<Status> served;
};

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(Stop, IdleConnectionsEndAtOnceAndRunReturns) {
  ServingEngine s(10s);
  const int idle = s.client();
  ASSERT_GE(idle, 0);
  sendText(idle, kRequest);
  char head[64];
  ASSERT_GT(::recv(idle, head, sizeof head, 0), 0);  // the first answer; now the connection idles
  const int silent = s.client();                      // connected, never sent a byte
  ASSERT_GE(silent, 0);

  const auto raised = Clock::now();
  s.stop.Raise();
  EXPECT_EQ(s.served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s.served.get());
  EXPECT_LT(Clock::now() - raised, 1s) << "idle connections were waited for";
  // Both were closed by the server without another byte.
  const std::string rest = readToEnd(idle, 1s);
  EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
  EXPECT_EQ(readToEnd(silent, 1s), "");
  EXPECT_LT(s.client(), 0) << "still accepting after the stop";
  ::close(idle);
  ::close(silent);
}

TEST(Stop, RequestInProgressIsAnsweredWithConnectionClose) {
  ServingEngine s(10s);
  const int fd = s.client();
  ASSERT_GE(fd, 0);
  sendText(fd, "GET / HTTP/1.1\r\nHost: t\r\n");  // the header is not complete yet
  std::this_thread::sleep_for(100ms);
  s.stop.Raise();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.served.wait_for(0s), std::future_status::timeout) << "did not wait for the request";
  sendText(fd, "\r\n");
  const std::string answer = readToEnd(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  EXPECT_EQ(s.served.wait_for(5s), std::future_status::ready);
  ::close(fd);
}

// The engine's listening socket: the descriptor that listens on `port`.
int listenerOn(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
      continue;
    }
    sockaddr_storage address{};
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Shutting a listening socket down makes every later accept fail with EINVAL, an error that
// waiting cannot mend: the engine must then stop as it does on a signal, not return while a
// connection still uses it.
TEST(Stop, FailedAcceptEndsLikeAStopAndReturnsTheError) {
  ServingEngine s(10s);
  const int idle = s.client();
  ASSERT_GE(idle, 0);
  sendText(idle, kRequest);
  char head[64];
  ASSERT_GT(::recv(idle, head, sizeof head, 0), 0);
  const int busy = s.client();
  ASSERT_GE(busy, 0);
  sendText(busy, "GET / HTTP/1.1\r\nHost: t\r\n");  // in flight: the header is not complete
  std::this_thread::sleep_for(100ms);

  const int listener = listenerOn(s.port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.stop.Raised());
  EXPECT_EQ(s.served.wait_for(0s), std::future_status::timeout) << "did not wait for the request";
  // The idle connection was closed without another byte.
  const std::string rest = readToEnd(idle, 1s);
  EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;

  sendText(busy, "\r\n");
  const std::string answer = readToEnd(busy);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
  const Status served = s.served.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message,
            "accept tcp 127.0.0.1:" + std::to_string(s.port) + ": accept: invalid argument");
  ::close(idle);
  ::close(busy);
}

using StopDeathTest = ::testing::Test;

TEST(StopDeathTest, GraceOverEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        ServingEngine s(300ms);
        const int fd = s.client();
        sendText(fd, "GET / HTTP/1.1\r\n");  // and never more
        std::this_thread::sleep_for(100ms);
        const auto raised = Clock::now();
        s.stop.Raise();
        (void)s.served.wait_for(10s);
        // Not reached: Run ends the process. Exit 3 tells the waiting apart from a return.
        std::_Exit(Clock::now() - raised < 10s ? 3 : 4);
      },
      ::testing::ExitedWithCode(0), "stop: 1 connection still busy after 300 ms");
}

TEST(StopDeathTest, FailedAcceptWithGraceOverEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        ServingEngine s(300ms);
        const int fd = s.client();
        sendText(fd, "GET / HTTP/1.1\r\n");  // and never more
        std::this_thread::sleep_for(100ms);
        (void)::shutdown(listenerOn(s.port), SHUT_RD);
        (void)s.served.wait_for(10s);
        std::_Exit(3);  // not reached: Run ends the process
      },
      ::testing::ExitedWithCode(1),
      "\\[ERROR\\] accept tcp 127.0.0.1:[0-9]+: accept: invalid argument\n"
      "stop: 1 connection still busy after 300 ms");
}

}  // namespace
}  // namespace tallywise::server
