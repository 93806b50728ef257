// The key census, task "getKeyCensus" (off unless redis-key-census is on): which
// prefixes hold the keys and the memory, found by walking the keyspace with SCAN a
// little every second, within a budget of server time (redis-key-census-budget,
// collect/census_budget.h). The cursor is kept between seconds and across
// reconnections to the same server (the same run_id); a restart starts a new pass.
// Every key SCAN returns is counted under its prefix; one key in SampleEvery is
// measured with MEMORY USAGE; at the end of a pass the estimates go out as one
// sample (collect/census_tally.h).
//
// It does not walk while the server loads its data, while a fault is being
// reported (a stall among them), while the server's own ops/s is above
// redis-key-census-max-ops, nor on a primary with replicas unless forced
// (redis-key-census-on-primary): the census belongs on a replica's agent. It
// resumes where it stopped. Database 0 only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "collect/census_tally.h"
#include "redis/pool.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::collect {

inline constexpr std::string_view kKeyCensusTaskName = "getKeyCensus";
// Keys asked of one SCAN call: small, so each call holds the server briefly.
inline constexpr int kCensusScanCount = 100;

struct KeyCensusOptions {
  bool Enabled = false;
  // Server time per second the census may take, on average.
  std::chrono::nanoseconds Budget = std::chrono::milliseconds(2);
  std::string Delimiter = ":";
  // Prefixes and key names sent scrubbed rather than as length and hash.
  bool SendNames = false;
  // Above this many ops/s (INFO's instantaneous_ops_per_sec) the census waits; 0: no limit.
  std::int64_t MaxOpsPerSecond = 50000;
  // Walk a primary that has replicas as well.
  bool OnPrimary = false;
  // Keys measured per pass, about (see SampleEvery).
  std::uint64_t SamplesPerPass = kCensusSamplesPerPass;
  // The least time from the end of one pass to the start of the next: a small
  // keyspace is not reported every second.
  std::chrono::nanoseconds PassInterval = std::chrono::minutes(1);
  std::uint64_t HostID = 0;
  std::chrono::nanoseconds RefusedRetry = std::chrono::hours(1);
};

struct KeyCensusPorts {
  Chan<telemetry::Sample>& Samples;  // waits while full
  // While true (a fault being reported, a stall among them) the census waits.
  const std::atomic<bool>* InFault = nullptr;
  // When set and true, the server is a Sentinel: nothing to walk.
  const std::atomic<bool>* IsSentinel = nullptr;
};

class KeyCensus {
 public:
  KeyCensus(redis::Pool& pool, services::TickChan& ticks, KeyCensusOptions options, KeyCensusPorts ports)
      : pool_(pool), ticks_(ticks), options_(std::move(options)), ports_(ports) {}

  // Works a little on every tick until `stop` or the ticks are closed. Returns at
  // once when not Enabled.
  void Run(std::stop_token stop);

 private:
  redis::Pool& pool_;
  services::TickChan& ticks_;
  const KeyCensusOptions options_;
  const KeyCensusPorts ports_;
};

}  // namespace qm::collect
