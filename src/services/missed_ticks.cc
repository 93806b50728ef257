#include "services/missed_ticks.h"

#include <vector>

#include "log/log.h"
#include "telemetry/ts.h"

namespace qm::services {

void GetMissedPulsecasts(std::stop_token stop, Chan<telemetry::Sample>& samples,
                         std::uint64_t hostId, const std::string& agent,
                         const std::vector<std::shared_ptr<services::Ticker>>& tickers,
                         TickChan& ticks) {
  const std::string name = telemetry::ScrubMetricName("agents." + agent + ".dropped_ticks");
  std::int64_t previous_total = 0;
  std::vector<std::int64_t> previous(tickers.size(), 0);
  const auto report = [&](TickChan::Time t) {
    telemetry::Sample sample{.Host = hostId, .Timestamp = telemetry::FromTime(t)};
    std::int64_t total = 0;
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      const std::int64_t d = tickers[i]->Dropped();
      total += d;
      if (d != previous[i]) log::Debug("tickers[{}] dropped: {}", i, d);
      previous[i] = d;
    }
    sample.Add({name, static_cast<double>(total), telemetry::kCount});
    if (total != previous_total) log::Debug("{}", sample);
    previous_total = total;
    // Never waits on the ticker's thread: a full queue costs this tick's sample.
    // Lazy: the sender takes it when the INFO sample of the same second wakes it,
    // rather than waking a moment earlier for it alone.
    (void)samples.TrySendLazy(std::move(sample));
  };
  IdleTicks idle(ticks, [&report](TickChan::Time t) {
    report(t);
    return true;
  });
  // Ticks reach the task only when it is not waiting (before the rule is in force
  // or between two waits); they are reported the same way.
  while (auto t = ticks.Recv(stop)) report(*t);
}

}  // namespace qm::services
