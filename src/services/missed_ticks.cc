#include "services/missed_ticks.h"

#include <map>

#include "base/stop_wait.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace qm::services {

void GetMissedPulsecasts(std::stop_token stop, Chan<telemetry::Sample>& samples,
                         std::uint64_t hostId, const std::string& agent,
                         const std::vector<std::shared_ptr<services::Ticker>>& tickers,
                         std::chrono::nanoseconds period) {
  using Steady = std::chrono::steady_clock;
  const std::string name = telemetry::ScrubMetricName("agents." + agent + ".dropped_ticks");
  std::int64_t previous_total = 0;
  std::map<std::size_t, std::int64_t> previous;
  Steady::time_point next = Steady::now() + period;
  for (;;) {
    if (!SleepUntil(next, stop)) return;
    // A plain periodic timer: ticks missed while we waited on a full queue are
    // dropped, not caught up.
    const Steady::time_point woke = Steady::now();
    while (next <= woke) next += period;

    telemetry::Sample sample{.Host = hostId,
                             .Timestamp = telemetry::FromTime(std::chrono::system_clock::now())};
    std::int64_t total = 0;
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      const std::int64_t d = tickers[i]->Dropped();
      total += d;
      if (d != previous[i]) log::Debug("tickers[{}] dropped: {}", i, d);
      previous[i] = d;
    }
    sample.Add({name, static_cast<double>(total), telemetry::kCount});
    if (total != previous_total) log::Debug("{}", sample);
    if (!samples.Send(std::move(sample), stop)) return;  // stopped, or nobody reads any more
    previous_total = total;
  }
}

}  // namespace qm::services
