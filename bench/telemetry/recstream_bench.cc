// Record-stream decoding: one large item fed in small pieces. The cost must stay
// linear in the item's size, whatever the pieces (bench/net/sample_stream_bench
// measures the sniffer link's stream of realistic samples).
#include <benchmark/benchmark.h>

#include <string>

#include "telemetry/recstream.h"

namespace {

using namespace qm::telemetry;

// One value item of about `size` bytes holding an array of short texts.
std::string LargeItemStream(std::size_t size) {
  std::string out;
  RecordEncoder e(&out);
  const auto id = e.Define("Blob", {{"Parts", FieldType::Of(FieldType::Kind::kAny)}});
  e.BeginValue(id);
  auto& w = e.writer();
  w.Array(1);
  const std::size_t parts = size / 8;
  w.Array(parts);
  for (std::size_t i = 0; i < parts; ++i) w.Text("part" + std::to_string(i % 100));
  return out;
}

// Args: item size, piece size.
void BM_LargeItemInPieces(benchmark::State& state) {
  const std::string s = LargeItemStream(static_cast<std::size_t>(state.range(0)));
  const auto piece = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    RecordDecoder d;
    std::size_t values = 0;
    for (std::size_t at = 0; at < s.size(); at += piece) {
      d.Feed(std::string_view(s).substr(at, piece));
      for (auto v = d.Next(); v && *v; v = d.Next()) ++values;
    }
    if (values != 1) state.SkipWithError("item not decoded");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_LargeItemInPieces)
    ->Args({16 << 10, 1})
    ->Args({1 << 20, 64})
    ->Args({1 << 20, 4096})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
