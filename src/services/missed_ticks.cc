#include "services/missed_ticks.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "log/log.h"
#include "telemetry/ts.h"

namespace qm::services {

namespace internal {

void MissedPulsecastsLoop(Chan<telemetry::Sample>& samples, std::uint64_t hostId,
                          const std::string& agent,
                          const std::vector<std::shared_ptr<services::Ticker>>& tickers,
                          std::chrono::nanoseconds period, std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  const std::string name = telemetry::ScrubMetricName("agents." + agent + ".dropped_ticks");
  std::int64_t previous_total = 0;
  std::map<std::size_t, std::int64_t> previous;
  std::mutex mu;
  std::condition_variable_any cv;
  Steady::time_point next = Steady::now() + period;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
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
      if (d != previous[i]) log::Debugf("tickers[%d] dropped: %d", i, d);
      previous[i] = d;
    }
    sample.Add({name, static_cast<double>(total), telemetry::kCount});
    if (total != previous_total) log::Debug(sample);
    if (!samples.Send(std::move(sample))) return;  // closed: nobody will read any more
    previous_total = total;
  }
}

}  // namespace internal

void GetMissedPulsecasts(Chan<telemetry::Sample>& samples, std::uint64_t hostId,
                         const std::string& agent,
                         const std::vector<std::shared_ptr<services::Ticker>>& tickers) {
  internal::MissedPulsecastsLoop(samples, hostId, agent, tickers, std::chrono::seconds(1),
                                 std::stop_token());
}

}  // namespace qm::services
