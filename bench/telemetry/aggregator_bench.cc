// Cost of turning one realistic sample (120 specimens, the INFO collector's
// names and types) into aggregator datagrams, per protocol: nanoseconds and heap
// allocations per sample in steady state. Datagrams are built exactly as the
// senders build them, up to the point of sending.
#include <benchmark/benchmark.h>

#include <string>

#include "support/alloc_counter.h"
#include "telemetry/aggr_wire.h"
#include "telemetry/recstream.h"

namespace {

using qm::telemetry::Sample;

// Twelve fixed specimens, then two per made-up command until there are 120: 54 commands, cmd0 to
// cmd53. Adding pairs to an even start lands exactly on 120.
Sample RealisticSample() {
  Sample s{.Host = 1234567890123ull, .Timestamp = 1765763020};
  const char* gauges[] = {"connected_clients",       "used_memory",     "used_memory_rss",
                          "mem_fragmentation_ratio", "blocked_clients", "loading"};
  const char* counters[] = {"uptime_in_seconds", "total_commands_processed",
                            "expired_keys",      "evicted_keys",
                            "used_cpu_sys",      "used_cpu_user"};
  // Runs on through both loops, 0 to 5 for the gauges and 6 to 11 for the counters, so values
  // differ: the second gauge is 1000000.37, the first counter 987000006.
  int v = 0;
  for (const char* g : gauges) s.Add({std::string("redis.status.") + g, 1e6 + v++ * 0.37, 'g'});
  for (const char* c : counters) s.Add({std::string("redis.status.") + c, 9.87e8 + v++, 'd'});
  for (int i = 0; s.GetNumMetrics() < 120; ++i) {
    const std::string cmd = "redis.status.cmdstat_cmd" + std::to_string(i);
    s.Add({cmd + ".calls", 123456.0 + i, 'd'});
    s.Add({cmd + ".usec", 98765432.0 + i * 3, 'd'});
  }
  return s;
}

void BM_TextSample(benchmark::State& state) {
  const Sample s = RealisticSample();
  std::string buf;
  // Reserved before counting starts, with room for a datagram that runs past the 512-byte mark.
  buf.reserve(1024);
  std::size_t bytes = 0, datagrams = 0;
  qm::bench::AllocationCounter allocs;  // around the encoding only
  for (auto _ : state) {
    if (state.iterations() == 1) allocs.Reset();  // after the warm-up sample
    allocs.Start();
    buf.clear();
    for (const qm::telemetry::Specimen& sp : s.Points) {
      qm::telemetry::AppendTextLine(&buf, s.Host, sp);
      // Tested after a whole line is appended, so a line is never split and a datagram may exceed
      // 512 bytes. At 500 bytes, a newline follows and the next line joins the same datagram; at
      // 530, it is closed without one.
      if (buf.size() >= 512) {
        bytes += buf.size(), ++datagrams;
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    // The remainder below 512 bytes is the sample's last datagram; it ends with the newline pushed
    // after its last line.
    if (!buf.empty()) bytes += buf.size(), ++datagrams;
    benchmark::DoNotOptimize(buf.data());
    allocs.Stop();
  }
  const double steady = static_cast<double>(state.iterations() - 1);
  state.counters["allocs/sample"] = steady > 0 ? allocs.count() / steady : 0;
  state.counters["datagrams/sample"] = static_cast<double>(datagrams) / state.iterations();
  state.counters["bytes/sample"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_TextSample);

// Splits the 120 specimens into batches of 50, 50 and 20, so three datagrams per sample. The
// encoder writes into `buf` and both outlive the iterations.
void BM_BinarySample(benchmark::State& state) {
  const Sample s = RealisticSample();
  const std::size_t batch = 50;
  std::string buf;
  qm::telemetry::RecordEncoder enc(&buf);
  std::size_t bytes = 0, datagrams = 0;
  qm::bench::AllocationCounter allocs;
  for (auto _ : state) {
    if (state.iterations() == 1) allocs.Reset();
    allocs.Start();
    auto it = s.Points.begin();
    for (std::size_t left = s.Points.size(); left > 0;) {
      const std::size_t n = std::min(left, batch);
      // Cleared before each batch, so that buf.size() below is the size of this datagram alone.
      buf.clear();
      qm::telemetry::EncodeObservationBatch(&enc, s, it, n);
      bytes += buf.size(), ++datagrams;
      benchmark::DoNotOptimize(buf.data());
      // The iterator and `left` move by the same n, so the last, shorter batch ends exactly at the
      // end of Points.
      std::advance(it, n);
      left -= n;
    }
    allocs.Stop();
  }
  const double steady = static_cast<double>(state.iterations() - 1);
  state.counters["allocs/sample"] = steady > 0 ? allocs.count() / steady : 0;
  state.counters["datagrams/sample"] = static_cast<double>(datagrams) / state.iterations();
  state.counters["bytes/sample"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_BinarySample);

// Encodes one full batch before the loop, so only parsing and destroying the result are timed.
void BM_DecodeBinaryDatagram(benchmark::State& state) {
  const Sample s = RealisticSample();
  std::string buf;
  qm::telemetry::RecordEncoder enc(&buf);
  // The count must not exceed the sample's specimens; 50 of the 120 are taken.
  qm::telemetry::EncodeObservationBatch(&enc, s, s.Points.begin(), 50);
  for (auto _ : state) {
    auto obs = qm::telemetry::ParseDatagram(buf, 0);
    benchmark::DoNotOptimize(obs);
  }
  // Throughput is in encoded bytes, the datagram's size times the iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_DecodeBinaryDatagram);

}  // namespace

BENCHMARK_MAIN();
