// Cost of turning the INFO replies of one read into the status collector's Sample
// and server state, beside a naive pass that only splits the same bytes into lines
// and name/value strings. Nanoseconds and heap allocations per read. The reads:
//   standalone  one Redis 7 INFO reply and its INFO commandstats reply, captured from a
//               test server after a mix of commands (bench/collect/data);
//   primary, replica, errors_dbs  one "INFO default commandstats errorstats" reply
//               each of a primary with two replicas, of one of its replicas, and of a
//               server with errors, a failed save, subcommands and eight databases
//               (the parser tests' captures, tests/collect/testdata).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "collect/info_parse.h"
#include "support/alloc_counter.h"

namespace {

std::string ReadData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum Read { kStandalone, kPrimary, kReplica, kErrorsDbs };

// The replies of one read, loaded once.
const std::vector<std::string>& Replies(Read read) {
  static const std::vector<std::string> reads[] = {
      {ReadData(std::string(QM_COLLECT_BENCH_DATA) + "/info_default.txt"),
       ReadData(std::string(QM_COLLECT_BENCH_DATA) + "/info_commandstats.txt")},
      {ReadData(std::string(QM_COLLECT_TEST_DATA) + "/info_primary.txt")},
      {ReadData(std::string(QM_COLLECT_TEST_DATA) + "/info_replica.txt")},
      {ReadData(std::string(QM_COLLECT_TEST_DATA) + "/info_errors_dbs.txt")},
  };
  return reads[read];
}

// Runs `pass` once per iteration and reports allocations per iteration.
template <class Pass>
void Measure(benchmark::State& state, Read read, Pass pass) {
  std::int64_t bytes = 0;
  for (const std::string& reply : Replies(read)) {
    if (reply.empty()) {
      state.SkipWithError("bench data missing");
      return;
    }
    bytes += static_cast<std::int64_t>(reply.size());
  }
  qm::bench::MeasureAllocations(state, pass);
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The collector's work per read: the sample, and the server state in an object
// kept from read to read.
void BM_InfoToSample(benchmark::State& state, Read read) {
  const qm::collect::InfoParser parser;
  qm::collect::ServerState server;
  std::size_t specimens = 0;
  Measure(state, read, [&] {
    qm::telemetry::Sample s;
    server.Clear();
    for (const std::string& reply : Replies(read)) {
      (void)parser.AddReport(reply, 1'800'000'000, s, &server);
    }
    specimens = s.Points.size();
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(server);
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

void BM_NaiveLineSplit(benchmark::State& state, Read read) {
  Measure(state, read, [read] {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string& reply : Replies(read)) SplitNaively(reply, fields);
    benchmark::DoNotOptimize(fields);
  });
}

BENCHMARK_CAPTURE(BM_InfoToSample, standalone, kStandalone);
BENCHMARK_CAPTURE(BM_NaiveLineSplit, standalone, kStandalone);
BENCHMARK_CAPTURE(BM_InfoToSample, primary, kPrimary);
BENCHMARK_CAPTURE(BM_NaiveLineSplit, primary, kPrimary);
BENCHMARK_CAPTURE(BM_InfoToSample, replica, kReplica);
BENCHMARK_CAPTURE(BM_NaiveLineSplit, replica, kReplica);
BENCHMARK_CAPTURE(BM_InfoToSample, errors_dbs, kErrorsDbs);
BENCHMARK_CAPTURE(BM_NaiveLineSplit, errors_dbs, kErrorsDbs);

}  // namespace

BENCHMARK_MAIN();
