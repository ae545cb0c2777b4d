#include "server/http1/stop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "server/base/panic.hpp"

namespace tallywise::server {

namespace {

StopSignal* signalled = nullptr;     // set once by StopOnSignals, before any handler runs
bool signalsBlocked = false;         // StopOnSignals blocked the two signals
sigset_t stopSignals;                // SIGTERM and SIGINT
sigset_t maskWhileWaiting;           // the first thread's mask before they were blocked

void restoreDefault(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
}

void onStopSignal(int) {
  const int savedErrno = errno;
  restoreDefault(SIGTERM);
  restoreDefault(SIGINT);
  signalled->Raise();
  errno = savedErrno;
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) Panic("eventfd for the stop signal failed");
}

StopSignal::~StopSignal() { ::close(fd_); }

void StopSignal::Raise() noexcept {
  raised_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

StopSignal& ProcessStopSignal() {
  static StopSignal process;
  return process;
}

void StopOnSignals() {
  signalled = &ProcessStopSignal();
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked everywhere but in the acceptor's wait: no connection thread is ever interrupted.
  pthread_sigmask(SIG_BLOCK, &stopSignals, &maskWhileWaiting);
  sigdelset(&maskWhileWaiting, SIGTERM);
  sigdelset(&maskWhileWaiting, SIGINT);
  signalsBlocked = true;

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_mask = stopSignals;  // neither interrupts the handler
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool WaitReadableUnlessStopped(int fd, const StopSignal& signal) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {signal.Fd(), POLLIN, 0}};
  while (!signal.Raised()) {
    const int ready = signalsBlocked ? ::ppoll(fds, 2, nullptr, &maskWhileWaiting)
                                     : ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;  // let the caller's own call on `fd` report the failure
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) return true;
  }
  // The stop has begun: the default action is back, and a second signal may now end the process.
  if (signalsBlocked && &signal == signalled) pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  return false;
}

}  // namespace tallywise::server
