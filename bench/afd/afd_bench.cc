// Cost of one INFO poll in the fault detector: the stall signal's Add (one poll's
// measurements to the observation), the stall detector's Update (160 model updates
// and two selections) once its models are warm, and the front's AddObservation
// with both detectors registered. Reports nanoseconds and heap allocations per
// observation in steady state (no fault raised).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "afd/front.h"
#include "afd/stall.h"
#include "afd/stall_signal.h"
#include "support/alloc_counter.h"

namespace {

// A steady, noisy signal: throughput about 1000, concurrency about 20.
class Signal {
 public:
  double Noise() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((state_ >> 33) % 1001) / 500.0 - 1.0;
  }
  double Throughput() { return 1000 + 50 * Noise(); }
  double Concurrency() { return 20 + 2 * Noise(); }

 private:
  std::uint64_t state_ = 42;
};

void BM_StallUpdate(benchmark::State& state) {
  qm::afd::StallDetector d;
  Signal s;
  for (int i = 0; i < 600; ++i) (void)d.Update(s.Throughput(), s.Concurrency());
  long faults = 0;
  qm::bench::AllocationCounter allocs;
  allocs.Start();
  for (auto _ : state) {
    auto f = d.Update(s.Throughput(), s.Concurrency());
    faults += f.has_value();
    benchmark::DoNotOptimize(f);
  }
  allocs.Stop();
  state.counters["allocs/obs"] =
      benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
  state.counters["faults"] = static_cast<double>(faults);
}
BENCHMARK(BM_StallUpdate);

void BM_AddObservation(benchmark::State& state) {
  qm::afd::FaultDetector fd;
  if (!fd.Register({"stall", "pile-up"})) state.SkipWithError("register failed");
  Signal s;
  std::uint32_t ts = 1765763020;
  for (int i = 0; i < 600; ++i) (void)fd.AddObservation({s.Throughput(), s.Concurrency(), ts++});
  qm::bench::AllocationCounter allocs;
  allocs.Start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fd.AddObservation({s.Throughput(), s.Concurrency(), ts++}));
  }
  allocs.Stop();
  state.counters["allocs/obs"] =
      benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddObservation);

}  // namespace

// One poll a second of a server at 3000 commands a second, answered in 0.3 ms.
void BM_StallSignalAdd(benchmark::State& state) {
  qm::afd::StallSignal signal;
  qm::afd::Poll p{.sent = 1000, .answered = 1000.0003, .commands = 0, .commandMicros = 0};
  long held = 0;
  qm::bench::AllocationCounter allocs;
  allocs.Start();
  for (auto _ : state) {
    p.sent += 1;
    p.answered += 1;
    p.commands += 3000;
    p.commandMicros += 6000;
    auto o = signal.Add(p);
    held += o && o->Concurrency > 0;
    benchmark::DoNotOptimize(o);
  }
  allocs.Stop();
  state.counters["allocs/obs"] =
      benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_StallSignalAdd);

BENCHMARK_MAIN();
