// What the latency collector's reads mean as events:
//
//   "Redis Latency Spike"   an event class of the latency monitor has a spike newer
//                           than the last read's: one event per class and read
//   "Redis Slow Command"    slowlog entries newer than the last read's, at most one
//                           event a minute, holding the slowest few
//
// The first read of each only sets the baseline: spikes and entries already on the
// server when the agent starts give no event. The events carry type, metric,
// level, message and meta (a JSON object); the caller adds host, start and
// identifier. Not thread-safe: each collector run owns its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "collect/latency_replies.h"

namespace qm::collect {

inline constexpr std::string_view kLatencySpikeEventType = "Redis Latency Spike";
inline constexpr std::string_view kSlowCommandEventType = "Redis Slow Command";

// The spikes of each event class, read after read.
class SpikeWatch {
 public:
  // One event per class whose latest spike is newer than in the last read, or that
  // the last read did not have (LATENCY RESET, a restarted server). Classes the
  // read lacks are forgotten.
  std::vector<api::Event> Next(const std::vector<LatencySpike>& spikes);

 private:
  bool baseline_ = false;
  std::map<std::string, std::int64_t, std::less<>> latest_;  // class -> spike time
};

// Slowlog entries, gathered between events.
class SlowCommandDigest {
 public:
  using Clock = std::chrono::steady_clock;

  // The slowest entries an event holds.
  static constexpr std::size_t kShown = 5;
  // The shortest time between two events.
  static constexpr std::chrono::seconds kGap{60};

  // Takes the entries newer than the last read's (all of them when the ids went
  // back: a restarted server numbers from 0 again) and gives an event when there
  // are any gathered and no event was given in the kGap before `now`.
  std::optional<api::Event> Next(const std::vector<SlowEntry>& entries, Clock::time_point now);

 private:
  // Whether `entries` come from a log numbered afresh since the last read.
  bool Renumbered(const std::vector<SlowEntry>& entries) const;
  void Gather(const SlowEntry& e);

  bool baseline_ = false;
  std::optional<std::int64_t> last_id_;  // the newest id read so far
  std::int64_t last_time_ = 0;           // ... and its entry's time
  std::vector<SlowEntry> slowest_;       // gathered since the last event, slowest first
  std::int64_t gathered_ = 0;            // how many were gathered
  std::optional<Clock::time_point> last_event_;
};

}  // namespace qm::collect
