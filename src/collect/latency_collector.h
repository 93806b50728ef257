// The latency collector, task "getLatency": on a slower schedule than INFO (the
// redis-latency-period setting) it reads, pipelined in one round trip,
//
//   LATENCY HISTOGRAM   (Redis 7 and later) each command's latency histogram: the
//                       difference from the last read gives the window's calls and
//                       percentiles (collect/latency_window.h), sent as their own
//                       telemetry sample; a p99 far above the command's recent level
//                       -> "Redis Latency Spike" (collect/latency_window_events.h)
//   INFO latencystats   only while the server refuses LATENCY HISTOGRAM: the
//                       server's cumulative percentiles under the same names
//   LATENCY LATEST      new spikes of the latency monitor -> "Redis Latency Spike"
//   SLOWLOG GET 32      new slowlog entries -> "Redis Slow Command", once a minute
//
// (SpikeWatch and SlowCommandDigest, collect/latency_events.h). Each read has its own CommandGate:
// a server that refuses one switches only that read off. The server's version comes from the INFO
// collector (ServerTakesLatencyStats); until it has read one, and with INFO off, neither
// percentile read is asked for.
//
//   collect::LatencyCollector collector(pool, *oneSec->Subscribe(), takesLatencyStats,
//                                     {.Period = settings.RedisLatencyPeriod, ...},
//                                     {.Samples = samples, .Events = events});
//   tasks.GoRobust([&](std::stop_token stop) { collector.Run(stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "api/records.h"
#include "base/chan.h"
#include "redis/pool.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::collect {

inline constexpr std::string_view kLatencyTaskName = "getLatency";

// How many slowlog entries one read asks for.
inline constexpr int kSlowlogReadCount = 32;

struct LatencyCollectorOptions {
  // The redis-latency-period setting: time between reads; 0 or less switches the
  // collector off.
  std::chrono::nanoseconds Period = std::chrono::seconds(10);
  // The service's identifier of the monitored host (0: unknown).
  std::uint64_t HostID = 0;
  // How long a read stays off after the server refused it; see CommandGate.
  std::chrono::nanoseconds RefusedRetry = std::chrono::hours(1);
  // The event-resend-period setting: at most one window latency spike per command
  // in this time.
  std::chrono::nanoseconds SpikeResend = std::chrono::hours(1);
};

// The queues the collector writes.
struct LatencyCollectorPorts {
  // The percentile samples (the window's, or the server's while it refuses the
  // histogram), for the aggregator sender; waits while it is full.
  Chan<telemetry::Sample>& Samples;
  // Spike and slow-command events, for the event reporter; never waits.
  Chan<api::Event>& Events;
  // When set and true, the server is a Sentinel, which has none of these reads:
  // the collector reads nothing and says nothing of it.
  const std::atomic<bool>* IsSentinel = nullptr;
};

// The collector task. Everything given to the constructor must outlive it;
// `takesLatencyStats` (set by the INFO collector from the server's version) is read
// on every read.
class LatencyCollector {
 public:
  LatencyCollector(redis::Pool& pool, services::TickChan& ticks,
                   const std::atomic<bool>& takesLatencyStats, LatencyCollectorOptions options,
                   LatencyCollectorPorts ports)
      : pool_(pool),
        ticks_(ticks),
        takes_latency_stats_(takesLatencyStats),
        options_(options),
        ports_(ports) {}

  // getLatency: reads on the first tick and then on the first tick at least Period
  // after the last read, borrowing a connection for the read only; the ticks
  // between reads only report the task alive, without waking it (IdleTicks). A read that
  // fails is logged (once per run of failures) and changes nothing. Returns at once
  // with Period 0; otherwise when the ticks are closed or `stop` is requested. The
  // baselines start afresh on every call.
  void Run(std::stop_token stop);

 private:
  redis::Pool& pool_;
  services::TickChan& ticks_;
  const std::atomic<bool>& takes_latency_stats_;
  const LatencyCollectorOptions options_;
  const LatencyCollectorPorts ports_;
};

}  // namespace qm::collect
