// Cost of one INFO poll in the fault detector: the hold signal's Add (one poll's
// measurements to the observation), the longest command of a poll over 330
// commands' counters, the stall detector's Update (160 model updates and two
// selections) once its models are warm, and the front's AddObservations with all
// three detectors registered. Reports nanoseconds and heap allocations per
// observation in steady state (no fault raised).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "afd/front.h"
#include "afd/longest_call.h"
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
  if (!fd.Register({"hold", "stall", "pile-up"})) state.SkipWithError("register failed");
  Signal s;
  std::uint32_t ts = 1765763020;
  auto next = [&] {
    const qm::telemetry::LittleObservation rate{s.Throughput(), s.Concurrency(), ts};
    const qm::telemetry::LittleObservation hold{s.Throughput(), 0.9, ts++, 0};
    return qm::afd::FaultDetector::Observations{.CommandRate = rate, .Hold = hold};
  };
  for (int i = 0; i < 600; ++i) (void)fd.AddObservations(next());
  qm::bench::AllocationCounter allocs;
  allocs.Start();
  for (auto _ : state) benchmark::DoNotOptimize(fd.AddObservations(next()));
  allocs.Stop();
  state.counters["allocs/obs"] =
      benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddObservation);

}  // namespace

// One poll a second of a server at 3000 commands a second, answered in 0.3 ms.
void BM_StallSignalAdd(benchmark::State& state) {
  qm::afd::StallSignal signal;
  qm::afd::Poll p{.sent = 1000,
                  .answered = 1000.0003,
                  .commands = 0,
                  .longestCall = 0.00001,
                  .serverTime = 1.8e9 + 1000.0002,
                  .sentWall = 1.8e9 + 1000};
  long held = 0;
  qm::bench::AllocationCounter allocs;
  allocs.Start();
  for (auto _ : state) {
    p.sent += 1;
    p.answered += 1;
    p.serverTime += 1;
    p.sentWall += 1;
    p.commands += 3000;
    auto o = signal.Add(p);
    held += o && o->Seconds > 0;
    benchmark::DoNotOptimize(o);
  }
  allocs.Stop();
  state.counters["allocs/obs"] =
      benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_StallSignalAdd);

// A poll of a server that lists 330 commands, each called a few times a second.
void BM_LongestCall(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 330; ++i) names.push_back("com_command" + std::to_string(i));
  qm::afd::LongestCall longest;
  double calls = 0;
  auto poll = [&] {
    calls += 3;
    longest.Begin();
    for (const std::string& n : names) longest.Add(n, calls, calls * 2);
    return longest.End();
  };
  (void)poll();  // the first poll lists every command once
  qm::bench::AllocationCounter allocs;
  allocs.Start();
  for (auto _ : state) benchmark::DoNotOptimize(poll());
  allocs.Stop();
  state.counters["allocs/poll"] =
      benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LongestCall);

BENCHMARK_MAIN();
