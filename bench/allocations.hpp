// allocations.hpp: the heap allocations of a benchmark binary, counted.
//
// Include it in exactly one source file of the binary: it replaces the global operator new and
// delete, which a program may do once. Allocations() is the number of operator new calls so far.
//
//   long before = tallywise::bench::Allocations();
//   ... work ...
//   state.counters["allocs"] = benchmark::Counter(
//       static_cast<double>(tallywise::bench::Allocations() - before),
//       benchmark::Counter::kAvgIterations);
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace tallywise::bench {

inline std::atomic<long> allocationCount{0};

// Allocations is the number of operator new calls of the process so far. Thread-safe.
[[nodiscard]] inline long Allocations() { return allocationCount.load(std::memory_order_relaxed); }

}  // namespace tallywise::bench

// GCC 12 flags free() on memory from a replaced operator new as mismatched once the two are
// inlined into each other; here they are a matched pair by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  tallywise::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
