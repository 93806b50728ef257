// The INFO status collector, task "getStatus": once per tick of the shared
// one-second ticker it asks the Redis server for INFO and INFO commandstats (one
// round trip; one command "INFO default commandstats errorstats" once the first
// reply on a connection showed Redis 7 or later), turns the reports into one
// telemetry Sample for the aggregator sender, raises the server events of
// ServerEvents (restart, role change, replication link, persistence, evictions)
// between two reads and the memory advice of MemoryAdvice (memory_advice.h) on
// each read; on a cluster node (redis_mode:cluster) it adds CLUSTER INFO to
// the same round trip and raises the cluster events (collect/cluster_watch.h); it
// tells the Sentinel collector when the server is a Sentinel, whose command counter
// does not feed the stall signal; it feeds the fault detector front what the stall signal
// (afd/stall_signal.h) makes of the poll (throughput, requests held up, how long),
// whose faults become
// "Redis Server Stall" events.
//
//   collect::InfoCollector collector(
//       pool, *oneSec->Subscribe(), stalePause,
//       {.InfoFreq = settings.InfoFreq, .HostID = settings.HostID},
//       {.Samples = samples, .Events = events, .RecordedFaults = faultsToSend});
//   tasks.GoRobust([&](std::stop_token stop) { collector.Run(stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "collect/server_events.h"
#include "redis/pool.h"
#include "services/pulsecast.h"
#include "telemetry/aggregator.h"
#include "telemetry/records.h"

namespace qm::collect {

inline constexpr std::string_view kStallEventType = "Redis Server Stall";
inline constexpr std::string_view kFaultCountName = "redis.status.quillmark_faults";

struct InfoCollectorOptions {
  // The info-freq setting: 0 switches the collector off; any other value polls on
  // every tick.
  int InfoFreq = 1;
  // The service's identifier of the monitored host (0: unknown).
  std::uint64_t HostID = 0;
  // Detectors to register in the fault detector front by name ("stall",
  // "pile-up"; the agent passes its fault-detectors option). Empty: none, so the
  // front never reports a fault of its own; an unknown name is logged and leaves
  // the front without detectors.
  std::vector<std::string> FaultDetectors{};
  // How long INFO stays off after the server refused it (NOPERM, unknown command);
  // see CommandGate.
  std::chrono::nanoseconds RefusedRetry = std::chrono::hours(1);
};

// The queues the collector writes.
struct InfoCollectorPorts {
  // One sample per tick, for the aggregator sender; waits while it is full.
  Chan<telemetry::Sample>& Samples;
  // Restart and ended-fault events, for the event reporter; never waits.
  Chan<api::Event>& Events;
  // New faults, for the fault tracker; never waits.
  Chan<api::Event>& RecordedFaults;
  // When set: after each read that shows the server's version, whether the server
  // has the latencystats INFO section (for the latency collector).
  std::atomic<bool>* TakesLatencyStats = nullptr;
  // When set: after each read that shows the server's mode, whether the server is
  // a Sentinel (for the Sentinel collector and the reads a Sentinel lacks).
  std::atomic<bool>* IsSentinel = nullptr;
};

// The collector task. Everything given to the constructor must outlive it.
class InfoCollector {
 public:
  InfoCollector(redis::Pool& pool, services::TickChan& ticks, telemetry::StaleSamplePause& pause,
                InfoCollectorOptions options, InfoCollectorPorts ports)
      : pool_(pool), ticks_(ticks), pause_(pause), options_(std::move(options)), ports_(ports) {}

  // getStatus: on each tick it gives back the connection borrowed on the previous
  // tick, borrows one from the pool, reads the reports and puts one Sample on
  // Samples. A tick whose reports cannot be read still gives a sample, holding
  // only "redis.status.quillmark_faults", and leaves restart detection for the
  // next tick that reads an uptime. A fault that begins pauses the stale-sample
  // rule of the aggregator sender. Events and faults that nobody takes are
  // dropped with a log line.
  //
  // Returns at once with InfoFreq 0; otherwise when the ticks are closed or `stop`
  // is requested. State (last uptime, rate series, fault detector) starts afresh
  // on every call.
  void Run(std::stop_token stop);

 private:
  redis::Pool& pool_;
  services::TickChan& ticks_;
  telemetry::StaleSamplePause& pause_;
  const InfoCollectorOptions options_;
  const InfoCollectorPorts ports_;
};

}  // namespace qm::collect
