// Cost of turning one Redis 7 INFO reply and its INFO commandstats reply (captured
// from a test server after a mix of commands; bench/agent/data) into the status
// collector's Sample, beside a naive pass that only splits the same bytes into
// lines and name/value strings. Nanoseconds and heap allocations per reply pair.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "agent/info_parse.h"
#include "support/alloc_counter.h"

namespace {

std::string ReadData(const char* name) {
  std::ifstream in(std::string(QM_AGENT_BENCH_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& Info() {
  static const std::string text = ReadData("info_default.txt");
  return text;
}
const std::string& Commandstats() {
  static const std::string text = ReadData("info_commandstats.txt");
  return text;
}

// Runs `pass` once per iteration and reports allocations per iteration.
template <class Pass>
void Measure(benchmark::State& state, Pass pass) {
  if (Info().empty() || Commandstats().empty()) {
    state.SkipWithError("bench data missing");
    return;
  }
  qm::bench::AllocationCounter allocs;
  for (auto _ : state) {
    allocs.Start();
    pass();
    allocs.Stop();
  }
  state.counters["allocs"] = benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(Info().size() + Commandstats().size()));
}

void BM_InfoToSample(benchmark::State& state) {
  const qm::agent::InfoParser parser;
  std::size_t specimens = 0;
  Measure(state, [&] {
    qm::telemetry::Sample s;
    (void)parser.AddReport(Info(), 1'800'000'000, s);
    (void)parser.AddReport(Commandstats(), 1'800'000'000, s);
    specimens = s.Points.size();
    benchmark::DoNotOptimize(s);
  });
  state.counters["specimens"] = static_cast<double>(specimens);
}

// Lines as strings, then each line's name and value as strings: what a first
// version that splits the text before looking at it costs.
void SplitNaively(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t eol = text.find("\r\n", start);
    lines.push_back(text.substr(start, eol == std::string::npos ? std::string::npos : eol - start));
    if (eol == std::string::npos) break;
    start = eol + 2;
  }
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
}

void BM_NaiveLineSplit(benchmark::State& state) {
  Measure(state, [] {
    std::vector<std::pair<std::string, std::string>> fields;
    SplitNaively(Info(), fields);
    SplitNaively(Commandstats(), fields);
    benchmark::DoNotOptimize(fields);
  });
}

BENCHMARK(BM_InfoToSample);
BENCHMARK(BM_NaiveLineSplit);

}  // namespace

BENCHMARK_MAIN();
