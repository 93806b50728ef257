// Cost of the clients read's parser, per reply: CLIENT LIST walked line by line
// (the scanner alone), and into the summary and its specimens as the collector
// makes them every redis-clients-period. Nanoseconds and heap allocations per
// reply. The 1,000-client reply (1,002 lines with a MONITOR and the reader) was captured from
// redis-server 7.0.15 (tests/collect/testdata/capture_client_list.py; bench/collect/data, 270 KiB);
// the 10,000-client ones are grown from it when the benchmark starts, each line
// with an id and port of its own (2.7 MiB, too large to keep in the tree): once
// with the capture's eight names, once with a name of its own per client (the
// most the name ranking has to scrub and sort).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collect/client_list_replies.h"
#include "collect/client_list_summary.h"
#include "support/alloc_counter.h"

namespace {

std::string ClientListCapture() {
  std::ifstream in(std::string(QM_COLLECT_BENCH_DATA) + "/client_list_1000.txt", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The capture's lines repeated to `clients` lines; `own_names` gives each its own
// name.
std::string GrownClientList(std::size_t clients, bool own_names) {
  const std::string capture = ClientListCapture();
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < capture.size();) {
    const std::size_t end = capture.find('\n', at);
    if (end == std::string::npos) break;
    lines.emplace_back(capture.data() + at, end - at);
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < clients && !lines.empty(); ++i) {
    std::string line(lines[i % lines.size()]);
    line.replace(line.find("id=") + 3, line.find(' ') - 3, std::to_string(100000 + i));
    const std::size_t port = line.find(':', line.find("addr="));
    line.replace(port + 1, line.find(' ', port) - port - 1, std::to_string(10000 + i % 50000));
    if (own_names) {
      const std::size_t name = line.find(" name=") + 6;
      line.replace(name, line.find(" age=") - name, "svc-" + std::to_string(i));
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string ClientListText(std::size_t clients, bool own_names) {
  return clients == 1000 && !own_names ? ClientListCapture() : GrownClientList(clients, own_names);
}

std::size_t LineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

template <class Pass>
void MeasureClientList(benchmark::State& state, std::size_t bytes, Pass pass) {
  qm::bench::MeasureAllocations(state, pass);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_ClientListScan(benchmark::State& state, std::size_t clients, bool own_names) {
  const std::string text = ClientListText(clients, own_names);
  std::size_t lines = 0;
  MeasureClientList(state, text.size(), [&] {
    qm::collect::ClientListScanner scan(text);
    std::int64_t omem = 0;
    lines = 0;
    while (const std::optional<qm::collect::ClientLine> c = scan.Next()) {
      omem += c->omem;
      ++lines;
    }
    benchmark::DoNotOptimize(omem);
  });
  state.counters["clients"] = static_cast<double>(lines);
  if (lines == 0 || lines != LineCount(text)) state.SkipWithError("CLIENT LIST did not parse");
}

void BM_ClientListToSample(benchmark::State& state, std::size_t clients, bool own_names) {
  const std::string text = ClientListText(clients, own_names);
  std::int64_t listed = 0;
  std::size_t specimens = 0;
  MeasureClientList(state, text.size(), [&] {
    const qm::collect::ClientsSummary s = qm::collect::SummarizeClientList(text, {});
    qm::telemetry::Sample sample;
    qm::collect::AddClientSpecimens(s, sample);
    listed = s.listed;
    specimens = sample.Points.size();
    benchmark::DoNotOptimize(sample);
  });
  state.counters["clients"] = static_cast<double>(listed);
  state.counters["specimens"] = static_cast<double>(specimens);
  if (listed == 0 || static_cast<std::size_t>(listed) != LineCount(text)) {
    state.SkipWithError("CLIENT LIST did not parse");
  }
}

BENCHMARK_CAPTURE(BM_ClientListScan, clients_1000, std::size_t{1000}, false);
BENCHMARK_CAPTURE(BM_ClientListScan, clients_10000, std::size_t{10000}, false);
BENCHMARK_CAPTURE(BM_ClientListToSample, clients_1000, std::size_t{1000}, false);
BENCHMARK_CAPTURE(BM_ClientListToSample, clients_10000, std::size_t{10000}, false);
BENCHMARK_CAPTURE(BM_ClientListToSample, clients_10000_own_names, std::size_t{10000}, true);

}  // namespace

BENCHMARK_MAIN();
