// Heap allocation counts for benchmarks that report allocations per operation.
//
// Linking this file replaces the global operator new and delete (malloc and free
// underneath) with a pair that counts every allocation made, from any thread,
// while at least one AllocationCounter is started; outside those spans nothing is
// counted, so the benchmark framework's own bookkeeping does not show.
//
//   qm::bench::AllocationCounter allocs;
//   for (auto _ : state) {
//     allocs.Start();
//     Work();
//     allocs.Stop();
//   }
//   state.counters["allocs"] = benchmark::Counter(allocs.count(), kAvgIterations);
//
// A counter is used by one thread; several may run at once (each then also sees
// the others' allocations).
#pragma once

#include <benchmark/benchmark.h>

namespace qm::bench {

class AllocationCounter {
 public:
  // Counts from here until Stop. Start twice without Stop is not allowed.
  void Start();
  void Stop();
  // Allocations seen in the started spans so far (a double, as benchmark counters
  // take it). Zero before the first span.
  double count() const { return static_cast<double>(count_); }
  // Forgets what was counted, e.g. after a warm-up iteration.
  void Reset() { count_ = 0; }

 private:
  long count_ = 0;
  long started_at_ = 0;
};

// Runs `pass` once per iteration of `state` and reports its allocations per
// iteration as the counter "allocs".
template <class Pass>
void MeasureAllocations(benchmark::State& state, Pass pass) {
  AllocationCounter allocs;
  for (auto _ : state) {
    allocs.Start();
    pass();
    allocs.Stop();
  }
  state.counters["allocs"] = benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
}

}  // namespace qm::bench
