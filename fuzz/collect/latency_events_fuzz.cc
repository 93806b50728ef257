// Feeds arbitrary server bytes, under the reader limits the latency collector
// reads them with, to the LATENCY LATEST or SLOWLOG GET reader (the first byte
// chooses) and every entry read to the events they raise. Errors are expected;
// every event must fit the event body budget, and its metric stay a metric name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.h"
#include "collect/latency_events.h"
#include "collect/latency_replies.h"
#include "collect/read_limits.h"
#include "redis/reader.h"
#include "telemetry/records.h"

namespace {

void Check(const qm::api::Event& e) {
  if (qm::api::EventBodySize(e) > qm::api::kEventBodyBudget) std::abort();
  if (!qm::telemetry::IsMetricName(e.Metric)) std::abort();
}

void Latest(const qm::redis::Reply& reply) {
  auto spikes = qm::collect::ReadLatencyLatest(reply);
  if (!spikes) return;
  qm::collect::SpikeWatch watch;
  (void)watch.Next({});  // the baseline: every spike read next is new
  for (const qm::api::Event& e : watch.Next(*spikes)) Check(e);
}

void Slowlog(const qm::redis::Reply& reply) {
  auto entries = qm::collect::ReadSlowlog(reply);
  if (!entries) return;
  qm::collect::SlowCommandDigest digest;
  const auto now = qm::collect::SlowCommandDigest::Clock::now();
  (void)digest.Next({}, now);
  if (auto e = digest.Next(*entries, now)) Check(*e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool slowlog = (data[0] & 1) != 0;
  qm::redis::ReplyReader reader(slowlog ? qm::collect::kSlowlogLimits
                                        : qm::collect::kLatencyLatestLimits);
  reader.Feed(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  for (;;) {
    auto next = reader.Next();
    if (!next || !next->has_value()) return 0;
    slowlog ? Slowlog(**next) : Latest(**next);
  }
}
