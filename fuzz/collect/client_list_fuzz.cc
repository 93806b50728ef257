// Feeds arbitrary server bytes as a CLIENT LIST reply to the clients read's
// summary, its specimens and the buffer event (every client above a limit of one
// byte). Every specimen name must be a metric name and the event must fit the
// event body budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.h"
#include "collect/client_buffer_events.h"
#include "collect/client_list_summary.h"
#include "telemetry/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qm::collect::ClientsSummary s = qm::collect::SummarizeClientList(text, {.BufferLimit = 1});
  qm::telemetry::Sample sample;
  qm::collect::AddClientSpecimens(s, sample);
  for (const qm::telemetry::Specimen& sp : sample.Points) {
    if (!qm::telemetry::IsMetricName(sp.Name)) std::abort();
  }
  qm::collect::ClientBufferWatch watch(std::chrono::hours(1));
  if (auto e = watch.Next(s, 1, qm::collect::ClientBufferWatch::Clock::now())) {
    if (qm::api::EventBodySize(*e) > qm::api::kEventBodyBudget) std::abort();
  }
  return 0;
}
