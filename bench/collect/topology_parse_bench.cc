// Cost of the cluster and Sentinel reads' parsers, per reply: CLUSTER INFO into
// its specimens (every second on a cluster node, beside INFO), CLUSTER NODES (read
// only when an event names nodes) and SENTINEL MASTERS into its specimens (every
// redis-sentinel-period on a Sentinel). Nanoseconds and heap allocations per reply.
// The replies are the parser tests' captures (tests/collect/testdata: a six-node
// cluster, one Sentinel watching one primary) and the same captures grown to a
// large topology: 2,000 nodes, the most CLUSTER NODES keeps (some 230 KiB, under
// its 256 KiB budget), and 256 primaries, the most SENTINEL MASTERS keeps.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "collect/cluster_replies.h"
#include "collect/sentinel_replies.h"
#include "redis/reader.h"
#include "support/alloc_counter.h"

namespace {

std::string Capture(const std::string& name) {
  std::ifstream in(std::string(QM_COLLECT_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The captured six-node CLUSTER NODES grown to `nodes` lines, each with its own
// ID and port, as a large cluster's reply looks.
std::string ManyClusterNodes(std::size_t nodes) {
  std::vector<std::string> lines;
  std::istringstream in(Capture("cluster_nodes_healthy.txt"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = 0; i < nodes && !lines.empty(); ++i) {
    std::string line = lines[i % lines.size()];
    const std::string id = std::to_string(1'000'000 + i);
    line.replace(0, id.size(), id);  // IDs are 40 characters; the first few differ
    const std::size_t port = line.find(":275");
    if (port != std::string::npos) line.replace(port + 1, 5, std::to_string(10000 + i));
    if (i > 0) {
      const std::size_t self = line.find("myself,");
      if (self != std::string::npos) line.erase(self, 7);
    }
    out += line + "\n";
  }
  return out;
}

// The captured SENTINEL MASTERS reply as the connection gives it.
qm::redis::Reply SentinelMasters() {
  qm::redis::ReplyReader reader;
  reader.Feed(Capture("sentinel_masters_after_failover.resp"));
  auto next = reader.Next();
  return next && next->has_value() ? std::move(**next) : qm::redis::Reply();
}

// The captured reply's primary repeated `primaries` times under names of their own.
qm::redis::Reply ManySentinelPrimaries(std::size_t primaries) {
  const qm::redis::Reply one = SentinelMasters();
  if (one.elements().empty()) return one;
  std::vector<qm::redis::Reply> all;
  for (std::size_t i = 0; i < primaries; ++i) {
    qm::redis::Reply p = one.elements().front();
    for (std::size_t f = 0; f + 1 < p.elements().size(); f += 2) {
      if (p.elements()[f].str() == "name") {
        p.elements()[f + 1] = qm::redis::Reply::Bulk("db-" + std::to_string(i));
      }
    }
    all.push_back(std::move(p));
  }
  return qm::redis::Reply::Array(std::move(all));
}

// Runs `pass` once per iteration; allocations per iteration, and bytes per second
// when `bytes` (of text) is not 0.
template <class Pass>
void Measure(benchmark::State& state, std::int64_t bytes, Pass pass) {
  qm::bench::MeasureAllocations(state, pass);
  if (bytes > 0) state.SetBytesProcessed(state.iterations() * bytes);
}

// The INFO collector's work per second on a cluster node, besides INFO.
void BM_ClusterInfoToSample(benchmark::State& state, const char* file) {
  const std::string text = Capture(file);
  std::size_t specimens = 0;
  Measure(state, static_cast<std::int64_t>(text.size()), [&] {
    qm::telemetry::Sample s;
    auto info = qm::collect::ParseClusterInfo(text);
    if (info) qm::collect::AddClusterSpecimens(*info, s);
    specimens = s.Points.size();
    benchmark::DoNotOptimize(s);
  });
  state.counters["specimens"] = static_cast<double>(specimens);
  if (specimens == 0) state.SkipWithError("CLUSTER INFO did not parse");
}

void BM_ClusterNodes(benchmark::State& state, std::size_t nodes) {
  const std::string text =
      nodes == 0 ? Capture("cluster_nodes_healthy.txt") : ManyClusterNodes(nodes);
  std::size_t parsed = 0;
  Measure(state, static_cast<std::int64_t>(text.size()), [&] {
    auto list = qm::collect::ParseClusterNodes(text);
    parsed = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  });
  state.counters["nodes"] = static_cast<double>(parsed);
  if (parsed == 0) state.SkipWithError("CLUSTER NODES did not parse");
}

// The Sentinel collector's work per read, its quorum checks aside.
void BM_SentinelMastersToSample(benchmark::State& state, std::size_t primaries) {
  const qm::redis::Reply reply =
      primaries <= 1 ? SentinelMasters() : ManySentinelPrimaries(primaries);
  std::size_t specimens = 0;
  Measure(state, 0, [&] {
    qm::collect::SentinelRead read;
    auto list = qm::collect::ReadSentinelMasters(reply);
    if (list) read.primaries = std::move(*list);
    qm::telemetry::Sample s;
    qm::collect::AddSentinelSpecimens(read, s);
    specimens = s.Points.size();
    benchmark::DoNotOptimize(s);
  });
  state.counters["specimens"] = static_cast<double>(specimens);
  if (specimens == 0) state.SkipWithError("SENTINEL MASTERS did not parse");
}

BENCHMARK_CAPTURE(BM_ClusterInfoToSample, ok, "cluster_info_ok.txt");
BENCHMARK_CAPTURE(BM_ClusterInfoToSample, fail, "cluster_info_fail.txt");
BENCHMARK_CAPTURE(BM_ClusterNodes, six_nodes, std::size_t{0});
BENCHMARK_CAPTURE(BM_ClusterNodes, nodes_2000, std::size_t{2000});
BENCHMARK_CAPTURE(BM_SentinelMastersToSample, one_primary, std::size_t{1});
BENCHMARK_CAPTURE(BM_SentinelMastersToSample, primaries_256, std::size_t{256});

}  // namespace
