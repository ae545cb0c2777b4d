// allocations.hpp: counts the program's heap allocations, for benchmarks that report "allocs".
//
// Replaces the global operator new and delete with a counting pair over malloc and free.
// Include it in exactly one source file of a benchmark program (each bench/*_bench.cpp is one).
//
// Example:
//   void BM_Lookup(benchmark::State& state) {
//     bench::AllocationCounter allocs(state);   // sets state.counters["allocs"] at the end
//     for (auto _ : state) benchmark::DoNotOptimize(tree.Lookup("css/main.css"));
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<long> allocations{0};

// The allocations made so far by the whole program.
inline long AllocationCount() { return allocations.load(std::memory_order_relaxed); }

// Reports the allocations made from its construction (or the last Restart) to its end as the
// benchmark's "allocs" counter, averaged over the iterations.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(AllocationCount()) {}
  ~AllocationCounter() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(AllocationCount() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }
  // Counts from now on, e.g. after a first iteration that sizes reused objects.
  void Restart() { start_ = AllocationCount(); }

  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

 private:
  benchmark::State& state_;
  long start_;
};
}  // namespace bench

// GCC 12 flags free() on memory from a replaced operator new as mismatched once the two are
// inlined into each other; here they are a matched pair by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
