// stop.hpp: ending the server cleanly on SIGTERM or SIGINT.
//
// A StopSignal is a one-shot flag that a signal handler may raise and that threads wait for with
// poll(2) beside their own descriptors. The engine watches one: once it is raised, the engine
// stops accepting, idle connections end at once, requests in progress are answered, and Run
// returns (see Engine::Run). StopOnSignals connects SIGTERM and SIGINT to the process's own
// StopSignal, which every engine watches unless told otherwise. Both are process-wide: one flag
// for the whole process, and the signal mask and actions of the whole process.
//
// Example:
//   server::StopOnSignals();   // in main, before any thread is made
//   engine->Run(":1323");      // after a signal: returns once the requests in flight are done
#pragma once

#include <atomic>

namespace tallywise::server {

class StopSignal {
 public:
  // Makes the flag and its descriptor (an eventfd); a failure to make it is a start-up panic.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raise sets the flag and makes Fd() readable, for good. Async-signal-safe, idempotent,
  // thread-safe.
  void Raise() noexcept;
  [[nodiscard]] bool Raised() const noexcept { return raised_.load(std::memory_order_acquire); }
  // A descriptor that polls readable once the flag is raised. Owned by the StopSignal; never
  // read, so it stays readable.
  [[nodiscard]] int Fd() const noexcept { return fd_; }

 private:
  std::atomic<bool> raised_{false};
  int fd_;
};

// ProcessStopSignal is process-wide state: the one StopSignal of the whole process, made on
// first use and never destroyed (call it once before any signal can arrive; StopOnSignals does).
// Once raised it stays raised for every engine that watches it, which engines do unless
// Engine::SetStopSignal gives them another; a test that stops an engine gives it a StopSignal of
// its own that way, and leaves this one alone.
[[nodiscard]] StopSignal& ProcessStopSignal();

// StopOnSignals makes SIGTERM and SIGINT raise ProcessStopSignal(). The first of them raises it
// and restores both signals' default action, so that a second one ends the process at once.
// Both signals are blocked in the calling thread and so in every thread it makes afterwards;
// they are delivered only inside WaitReadableUnlessStopped, and after the stop has begun. Call it
// once, from the first thread, before any other thread is made.
void StopOnSignals();

// WaitReadableUnlessStopped waits until `fd` polls readable (or has failed or hung up) or
// `signal` is raised. True when `fd` is ready and `signal` is not raised; false once it is
// raised. While it waits, the signals of StopOnSignals can be delivered to this thread; once it
// has returned false they stay deliverable here, so that a second signal ends the process.
[[nodiscard]] bool WaitReadableUnlessStopped(int fd, const StopSignal& signal);

}  // namespace tallywise::server
