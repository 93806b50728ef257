// Decoding the sniffer link's stream: realistic query samples (about 300 bytes of
// query text, a plan on every other one, a warning) fed to one decoder in 16 KiB
// reads, as the relay reads its connection, each value turned into a QuerySample.
// Reports samples per second and heap allocations per sample.
#include <benchmark/benchmark.h>

#include <string>

#include "api/query_stream.h"
#include "support/alloc_counter.h"
#include "telemetry/recstream.h"

namespace {

using namespace qm;

std::string SampleStream(int samples) {
  std::string out;
  api::QuerySampleWriter w(&out, {});
  for (int i = 0; i < samples; ++i) {
    api::QuerySample s;
    s.Query = 1000 + static_cast<std::uint64_t>(i % 40);
    s.Database = "db0";
    s.User = "app";
    s.Origin = "10.0.0.7:51234";
    s.Host = 4242;
    s.Ts = 1765763020;
    s.Latency = 0.25 + i % 7;
    s.Text = "EVAL \"local v = redis.call('HGETALL', KEYS[1]) return v\" 1 session:" +
             std::to_string(i) + std::string(220, 'x');
    s.ConnectionId = "conn-" + std::to_string(i % 3);
    s.Warnings = std::vector<api::QueryWarning>{{"Note", 1003, "slow command"}};
    if (i % 2 == 0) s.Plan = api::Json{{"op", "scan"}, {"keys", i}};
    w.Write(s);
  }
  return out;
}

void BM_DecodeQuerySamples(benchmark::State& state) {
  constexpr int kSamples = 1000;
  const std::string stream = SampleStream(kSamples);
  constexpr std::size_t kRead = 16 * 1024;
  qm::bench::AllocationCounter allocs;
  for (auto _ : state) {
    allocs.Start();
    telemetry::RecordDecoder d;
    int got = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      d.Feed(std::string_view(stream).substr(at, kRead));
      for (auto v = d.Next(); v && *v; v = d.Next()) {
        auto samples = api::QuerySamplesOf(**v);
        if (samples) got += static_cast<int>(samples->samples.size());
      }
    }
    allocs.Stop();
    if (got != kSamples) state.SkipWithError("samples lost");
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["allocs_per_sample"] =
      allocs.count() / static_cast<double>(state.iterations() * kSamples);
  state.counters["bytes_per_sample"] = static_cast<double>(stream.size()) / kSamples;
}
BENCHMARK(BM_DecodeQuerySamples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
