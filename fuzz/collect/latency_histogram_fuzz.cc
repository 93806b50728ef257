// Feeds arbitrary server bytes, under the reader limits the latency collector
// reads them with, to the LATENCY HISTOGRAM reader, and every two replies read to
// the window math (a baseline and a window) and the window spike rule. Errors are
// expected; every window must hold calls and percentiles that are numbers of 0 or
// more in rising order, and every event fit the event body budget with its metric
// a metric name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.h"
#include "collect/latency_histogram.h"
#include "collect/latency_window.h"
#include "collect/latency_window_events.h"
#include "collect/read_limits.h"
#include "redis/reader.h"
#include "telemetry/records.h"

namespace {

bool Sane(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::redis::ReplyReader reader(qm::collect::kLatencyHistogramLimits);
  reader.Feed(std::string_view(reinterpret_cast<const char*>(data), size));
  qm::collect::LatencyWindows windows;
  // One window of history is enough: every later window with calls may page.
  qm::collect::WindowSpikeWatch spikes(std::chrono::hours(1),
                                       {.min_history = 1, .min_calls = 1, .floor_us = 0});
  auto now = qm::collect::WindowSpikeWatch::Clock::now();
  for (;;) {
    auto next = reader.Next();
    if (!next || !next->has_value()) return 0;
    auto read = qm::collect::ReadLatencyHistogram(**next);
    if (!read) continue;
    const std::vector<qm::collect::LatencyWindow> got = windows.Next(std::move(*read));
    for (const qm::collect::LatencyWindow& w : got) {
      if (w.calls <= 0 || !Sane(w.p50_us) || !Sane(w.p99_us) || !Sane(w.p99_9_us) ||
          w.p50_us > w.p99_us || w.p99_us > w.p99_9_us) {
        std::abort();
      }
    }
    now += std::chrono::seconds(10);
    if (auto e = spikes.Next(got, now)) {
      if (qm::api::EventBodySize(*e) > qm::api::kEventBodyBudget) std::abort();
      if (!qm::telemetry::IsMetricName(e->Metric)) std::abort();
    }
  }
}
