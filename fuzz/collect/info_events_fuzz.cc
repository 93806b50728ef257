// Feeds arbitrary bytes as two INFO reports, one after the other, to the INFO
// parser and the server events. Whatever the server sends, every metric name must
// stay in the name alphabet (a blank or line feed in one would forge a line of the
// aggregator's text protocol) and every event must fit the event body budget.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.h"
#include "collect/info_parse.h"
#include "collect/server_events.h"
#include "telemetry/records.h"

namespace {

void CheckSample(const qm::telemetry::Sample& sample) {
  for (const qm::telemetry::Specimen& sp : sample.Points) {
    if (!qm::telemetry::IsMetricName(sp.Name)) std::abort();
  }
}

void CheckEvents(const qm::collect::ServerEvents::Changes& changes) {
  for (const qm::api::Event& e : changes.events) {
    if (qm::api::EventBodySize(e) > qm::api::kEventBodyBudget) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte says where the first report ends, in sixteenths of the rest.
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.size() * (data[0] % 17) / 16;
  static const qm::collect::InfoParser parser;
  qm::collect::ServerEvents events;
  auto now = qm::collect::ServerEvents::Clock::time_point{};
  for (std::string_view report : {rest.substr(0, split), rest.substr(split)}) {
    qm::telemetry::Sample sample;
    qm::collect::ServerState state;
    (void)parser.AddReport(report, 1700000000, sample, &state);
    CheckSample(sample);
    CheckEvents(events.Next(state, now));
    now += std::chrono::seconds(1);
  }
  return 0;
}
