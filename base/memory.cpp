#include "base/memory.hpp"

#include <malloc.h>

namespace tallywise::base {

void ReturnLargeBlocksPromptly() {
  // Setting either value fixes it (the allocator stops adjusting it); 128 KiB is where it starts.
  constexpr int kLargeBlock = 128 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  (void)::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace tallywise::base
