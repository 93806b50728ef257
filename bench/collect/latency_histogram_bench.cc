// Cost of the latency collector's LATENCY HISTOGRAM read, every redis-latency-period:
// the protocol bytes into a reply (the read's own limits), the reply into histograms
// and the window math against the previous read. Nanoseconds and heap allocations
// per read. The reply is the parser tests' capture of a busy server
// (tests/collect/testdata/latency_histogram_busy.resp: redis-benchmark's suite and
// some 90 other commands, 103 histograms) and the same capture grown to 250
// commands under names of their own, about what a server running most of its
// command table would send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collect/latency_histogram.h"
#include "collect/latency_window.h"
#include "collect/read_limits.h"
#include "redis/reader.h"
#include "support/alloc_counter.h"

namespace {

using qm::redis::Reply;

std::string HistogramReply() {
  std::ifstream in(std::string(QM_COLLECT_TEST_DATA) + "/latency_histogram_busy.resp",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Reply Parsed(const std::string& bytes) {
  qm::redis::ReplyReader reader(qm::collect::kLatencyHistogramLimits);
  reader.Feed(bytes);
  auto next = reader.Next();
  return next && next->has_value() ? std::move(**next) : Reply();
}

// The captured reply with `commands` entries (the captured ones repeated under
// names of their own) and every count times `scale`: successive scales are
// successive reads of a server under a steady load.
Reply Grown(const Reply& captured, std::size_t commands, std::int64_t scale) {
  const std::vector<Reply>& e = captured.elements();
  std::vector<Reply> out;
  for (std::size_t i = 0; e.size() >= 2 && i < commands; ++i) {
    const std::size_t at = (i * 2) % e.size();
    const std::string name =
        i < e.size() / 2 ? e[at].str() : e[at].str() + "|x" + std::to_string(i);
    Reply h = e[at + 1];
    for (std::size_t f = 0; f + 1 < h.elements().size(); f += 2) {
      Reply& v = h.elements()[f + 1];
      if (v.is_integer()) v = Reply::Integer(v.integer() * scale);
      if (!v.is_array()) continue;
      for (std::size_t b = 1; b < v.elements().size(); b += 2) {
        v.elements()[b] = Reply::Integer(v.elements()[b].integer() * scale);
      }
    }
    out.push_back(Reply::Bulk(name));
    out.push_back(std::move(h));
  }
  return Reply::Array(std::move(out));
}

// The reply as the server would send it.
std::string Encoded(const Reply& r) {
  if (r.is_integer()) return ":" + std::to_string(r.integer()) + "\r\n";
  if (r.is_bulk()) return "$" + std::to_string(r.str().size()) + "\r\n" + r.str() + "\r\n";
  std::string out = "*" + std::to_string(r.elements().size()) + "\r\n";
  for (const Reply& e : r.elements()) out += Encoded(e);
  return out;
}

template <class Pass>
void Measure(benchmark::State& state, Pass pass) {
  qm::bench::MeasureAllocations(state, pass);
}

// The bytes into a reply (the connection's share of the read).
void BM_HistogramReplyReader(benchmark::State& state, std::size_t commands) {
  const std::string bytes = Encoded(Grown(Parsed(HistogramReply()), commands, 1));
  std::size_t elements = 0;
  Measure(state, [&] {
    const Reply r = Parsed(bytes);
    elements = r.elements().size();
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["commands"] = static_cast<double>(elements / 2);
  if (elements == 0) state.SkipWithError("the reply did not parse");
}

// The reply into histograms and the window against the last read: one read of a
// run of 64 under a steady load (the 64th goes back to the first: a reset).
void BM_HistogramWindow(benchmark::State& state, std::size_t commands) {
  const Reply captured = Parsed(HistogramReply());
  std::vector<Reply> reads;
  for (std::int64_t k = 1; k <= 64; ++k) reads.push_back(Grown(captured, commands, k));
  qm::collect::LatencyWindows windows;
  (void)windows.Next(*qm::collect::ReadLatencyHistogram(reads[0]));  // the baseline
  std::size_t next = 1;
  std::size_t sent = 0;
  Measure(state, [&] {
    auto histograms = qm::collect::ReadLatencyHistogram(reads[next]);
    next = (next + 1) % reads.size();
    if (!histograms) return;
    const std::vector<qm::collect::LatencyWindow> w = windows.Next(std::move(*histograms));
    sent = std::max(sent, w.size());
    benchmark::DoNotOptimize(w);
  });
  state.counters["windows"] = static_cast<double>(sent);
  if (sent == 0) state.SkipWithError("no window");
}

BENCHMARK_CAPTURE(BM_HistogramReplyReader, captured_103, std::size_t{103});
BENCHMARK_CAPTURE(BM_HistogramReplyReader, commands_250, std::size_t{250});
BENCHMARK_CAPTURE(BM_HistogramWindow, captured_103, std::size_t{103});
BENCHMARK_CAPTURE(BM_HistogramWindow, commands_250, std::size_t{250});

}  // namespace
