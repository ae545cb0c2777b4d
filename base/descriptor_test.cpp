#include "base/descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace tallywise::base {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int read = -1;
  int write = -1;
};

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::atomic<int> interruptions{0};
void CountSignal(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// A reader slower than the writer and a stream of signals without SA_RESTART: write(2) returns
// early with part of the bytes, or fails with EINTR when it had written none. Every byte must
// still arrive once, in order.
TEST(WriteAll, SurvivesSignalsAndShortWrites) {
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted writes come back to the loop
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  (void)::fcntl(pipe.write, F_SETPIPE_SZ, 4096);  // the smallest pipe: many blocked writes
  const std::string text = Pattern(1 << 20);
  Status written;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    written = WriteAll(pipe.write, text);
    done = true;
    ::close(pipe.write);  // the reader sees the end, whether or not all came through
    pipe.write = -1;
  });

  std::string received;
  char buffer[1500];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    if (!done) (void)::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);

  ASSERT_TRUE(written) << written.error().message;
  EXPECT_GT(interruptions.load(), 0);
  ASSERT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text) << "bytes lost, repeated or out of order";
}

TEST(WriteAll, ReportsTheFirstFailure) {
  // The reader of a pipe gone: EPIPE instead of the signal, which the program ignores.
  void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
  Pipe readerGone;
  ::close(readerGone.read);
  readerGone.read = -1;
  Pipe closed;
  ::close(closed.write);
  const int closedFd = closed.write;
  closed.write = -1;

  struct Case {
    const char* name;
    int fd;
    std::string_view bytes;
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {"reader gone", readerGone.write, "line\n", "write: Broken pipe"},
      {"descriptor closed", closedFd, "line\n", "write: Bad file descriptor"},
      {"not a descriptor", -1, "line\n", "write: Bad file descriptor"},
      {"nothing to write needs no descriptor", -1, "", ""},
  };
  for (const Case& c : cases) {
    Status got = WriteAll(c.fd, c.bytes);
    if (*c.want == '\0') {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
  std::signal(SIGPIPE, previous);
}

TEST(WriteAll, OneWriteWhenTheFileTakesItAtOnce) {
  // Lines of several threads on one pipe never interleave when each fits in PIPE_BUF.
  Pipe pipe;
  constexpr int kThreads = 4, kLines = 200;
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string line = std::string(300, static_cast<char>('A' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) (void)WriteAll(pipe.write, line);
    });
  }
  for (std::thread& w : writers) w.join();
  ::close(pipe.write);
  pipe.write = -1;
  reader.join();

  ASSERT_EQ(received.size(), std::size_t{kThreads * kLines * 301});
  for (std::size_t at = 0; at < received.size(); at += 301) {
    const std::string_view line(received.data() + at, 301);
    ASSERT_EQ(line.find_first_not_of(line[0]), 300u) << "interleaved line at byte " << at;
  }
}

}  // namespace
}  // namespace tallywise::base
