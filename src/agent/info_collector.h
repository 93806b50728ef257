// The INFO status collector, task "getStatus": once per tick of the shared
// one-second ticker it asks the Redis server for INFO and INFO commandstats (one
// round trip), turns both reports into one telemetry Sample for the aggregator
// sender, raises "Redis Server Restart" when the server's uptime went back, and
// feeds the fault detector front what the stall signal (afd/stall_signal.h) makes
// of the poll (throughput, requests held up, how long), whose faults become
// "Redis Server Stall" events.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "redis/pool.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::agent {

inline constexpr std::string_view kRestartEventType = "Redis Server Restart";
inline constexpr std::string_view kStallEventType = "Redis Server Stall";
inline constexpr std::string_view kFaultCountName = "redis.status.quillmark_faults";

struct InfoCollectorSettings {
  // The info-freq setting: 0 switches the collector off; any other value polls on
  // every tick.
  int infoFreq = 1;
  // The service's identifier of the monitored host (0: unknown).
  std::uint64_t hostId = 0;
  // Detectors to register in the fault detector front by name ("stall",
  // "pile-up"; the agent passes its fault-detectors option). Empty: none, so the
  // front never reports a fault of its own; an unknown name is logged and leaves
  // the front without detectors.
  std::vector<std::string> faultDetectors{};
};

// The collector's loop. On each tick it gives back the connection borrowed on the
// previous tick, borrows one from `redisPool`, reads the reports and puts one
// Sample on `samples` (waiting while it is full). A tick whose reports cannot be
// read still gives a sample, holding only "redis.status.quillmark_faults", and
// leaves restart detection for the next tick that reads an uptime. Restart and
// ended-fault events go to `events`, new faults to `recordedFaults`, both without
// waiting (dropped with a log line when nobody takes them).
//
// Returns at once with infoFreq 0; otherwise when `ticker` is closed or `stop` is
// requested. State (last uptime, rate series, fault detector) starts afresh on
// every call.
void getStatus(Chan<telemetry::Sample>& samples, Chan<api::Event>& events,
               Chan<api::Event>& recordedFaults, services::TickChan& ticker, redis::Pool& redisPool,
               const InfoCollectorSettings& settings, std::stop_token stop);

}  // namespace qm::agent
