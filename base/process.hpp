// process.hpp: the settings that hold for the whole process, made in one place at start.
//
// SetUpProcess is the first call in main, before any thread exists. What it sets, and why:
//  - SIGPIPE is ignored. The logs go to standard output and standard error, which may be pipes
//    whose reader has gone; a failed log write is ignored, so it must not end the process.
//    (Sockets never raise it: their writes ask the kernel not to.)
//  - The allocator gives large blocks back promptly (ReturnLargeBlocksPromptly, memory.hpp), so
//    that the storage one large request needed is not kept by its connection's thread.
//  - The soft limit of open files is raised to the hard limit: every connection holds a
//    descriptor, and the server keeps its connections below the limit (OpenFilesLimit) with
//    room for the rest of the process.
//
// Example:
//   int main() {
//     base::SetUpProcess();
//     const base::Env& env = base::ProcessEnv();
//     ...
#pragma once

#include <cstddef>

namespace tallywise::base {

// SetUpProcess makes the settings above. Never fails: a setting the system refuses (a lower
// hard limit, say) leaves the system's own in force. Not thread-safe; call once, first.
void SetUpProcess();

// OpenFilesLimit returns the soft limit of open files in force (RLIMIT_NOFILE): after
// SetUpProcess, the hard limit as far as the system allowed raising it; a very large number when
// unlimited; 1024 when it cannot be read. Thread-safe.
[[nodiscard]] std::size_t OpenFilesLimit();

}  // namespace tallywise::base
