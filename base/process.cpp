/*
 * Applies the process-wide signal, allocator and descriptor settings, and reads the descriptor
 * limit afresh from the system on each request.
 */
#include "base/process.hpp"

#include <signal.h>
#include <sys/resource.h>

#include "base/memory.hpp"

namespace tallywise::base {
namespace {

void raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void SetUpProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  ReturnLargeBlocksPromptly();
  raiseOpenFilesLimit();
}

std::size_t OpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // Half of the largest size_t, which leaves a caller room to add to it before the value wraps.
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1) / 2;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace tallywise::base
