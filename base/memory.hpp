// memory.hpp: how the process's allocator gives memory back to the system.
//
// A connection's thread may need a large block for one large request; without these calls the
// allocator keeps such storage resident after the request is done.
#pragma once

namespace tallywise::base {

// ReturnLargeBlocksPromptly makes the process's allocator give large blocks (128 KiB and more)
// back to the system as soon as they are freed, so that the storage one large request needed is
// not kept resident by a connection's thread afterwards. Left alone, the allocator raises these
// thresholds after each large block and then keeps up to twice that much free in every
// thread's arena. Affects the whole process; call once at start, before serving.
void ReturnLargeBlocksPromptly();

// ReleaseFreeMemory gives the free memory at the top of every arena back to the system
// (malloc_trim(3)). It walks every arena, so callers run it rarely (after a burst, not per
// request). Thread-safe.
void ReleaseFreeMemory();

}  // namespace tallywise::base
