// The Sentinel collector, task "getSentinel": on an agent pointed at a Sentinel
// process, every redis-sentinel-period (default 10s) it reads, pipelined in one
// round trip,
//
//   INFO sentinel             sentinel_tilt and sentinel_masters
//   SENTINEL MASTERS          the primaries the Sentinel watches
//   SENTINEL CKQUORUM <name>  per primary known from the last read
//
// and sends their specimens as a sample of their own (collect/sentinel_replies.h)
// and the events of SentinelEvents. A primary that is new since the last read gets
// its quorum check on the next read, so a read costs one round trip. The collector
// reads only while the INFO collector has seen redis_mode:sentinel on the server
// (IsSentinel); elsewhere the ticks only report it alive. Each command has its own
// CommandGate: a Sentinel that refuses one switches only that read off.
//
//   collect::SentinelCollector collector(pool, *oneSec->Subscribe(), isSentinel,
//                                        {.Period = settings.RedisSentinelPeriod, ...},
//                                        {.Samples = samples, .Events = events});
//   tasks.GoRobust([&](std::stop_token stop) { collector.Run(stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "api/records.h"
#include "base/chan.h"
#include "redis/pool.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::collect {

inline constexpr std::string_view kSentinelTaskName = "getSentinel";

struct SentinelCollectorOptions {
  // Time between reads; 0 or less switches the collector off.
  std::chrono::nanoseconds Period = std::chrono::seconds(10);
  std::uint64_t HostID = 0;
  // How long a read stays off after the server refused it; see CommandGate.
  std::chrono::nanoseconds RefusedRetry = std::chrono::hours(1);
};

struct SentinelCollectorPorts {
  Chan<telemetry::Sample>& Samples;  // waits while full
  Chan<api::Event>& Events;          // never waits
};

class SentinelCollector {
 public:
  SentinelCollector(redis::Pool& pool, services::TickChan& ticks, const std::atomic<bool>& isSentinel,
                    SentinelCollectorOptions options, SentinelCollectorPorts ports)
      : pool_(pool), ticks_(ticks), is_sentinel_(isSentinel), options_(options), ports_(ports) {}

  // Reads on the first tick that finds IsSentinel set and then every Period.
  // Returns at once with Period 0; otherwise when the ticks are closed or `stop` is
  // requested.
  void Run(std::stop_token stop);

 private:
  redis::Pool& pool_;
  services::TickChan& ticks_;
  const std::atomic<bool>& is_sentinel_;
  const SentinelCollectorOptions options_;
  const SentinelCollectorPorts ports_;
};

}  // namespace qm::collect
