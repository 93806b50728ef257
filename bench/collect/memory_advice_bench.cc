// Cost of the memory advice per INFO read, on the server state the parser read
// from a captured reply (tests/collect/testdata/info_memory_*.txt). Nanoseconds and
// heap allocations per read:
//   steady      the fragmented server read after read: verdicts hold, no event;
//   calm        the filled server read after read: no verdict at all;
//   flapping    the filled and the fragmented server in turn: two events every
//               other read, the most a read can cost.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "collect/info_parse.h"
#include "collect/memory_advice.h"
#include "support/alloc_counter.h"

namespace {

using qm::collect::ServerState;

ServerState CapturedState(const std::string& name) {
  std::ifstream in(std::string(QM_COLLECT_TEST_DATA) + "/" + name, std::ios::binary);
  const std::string reply{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ServerState state;
  qm::telemetry::Sample sample;
  (void)qm::collect::InfoParser().AddReport(reply, 1'800'000'000, sample, &state);
  return state;
}

void BM_MemoryAdvice(benchmark::State& state, const char* first, const char* second) {
  const ServerState reads[2] = {CapturedState(first), CapturedState(second)};
  if (!reads[0].Memory(qm::collect::MemoryFigure::kUsed) ||
      !reads[1].Memory(qm::collect::MemoryFigure::kUsed)) {
    state.SkipWithError("bench data missing");
    return;
  }
  qm::collect::MemoryAdvice advice;
  (void)advice.Next(reads[1]);
  qm::bench::AllocationCounter allocs;
  std::size_t events = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    allocs.Start();
    qm::collect::MemoryAdvice::Changes changes = advice.Next(reads[i++ % 2]);
    allocs.Stop();
    events += changes.events.size();
    benchmark::DoNotOptimize(changes);
  }
  state.counters["allocs"] = benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_MemoryAdvice, steady, "info_memory_fragmented.txt",
                  "info_memory_fragmented.txt");
BENCHMARK_CAPTURE(BM_MemoryAdvice, calm, "info_memory_filled.txt", "info_memory_filled.txt");
BENCHMARK_CAPTURE(BM_MemoryAdvice, flapping, "info_memory_filled.txt",
                  "info_memory_fragmented.txt");

}  // namespace
