// "Redis Latency Spike" from the latency windows: a command whose p99 in one window
// is far above its own recent level. The latency monitor's spikes (SpikeWatch,
// collect/latency_events.h) are a separate source of the same event type.
//
// The rule, per command (the figures of WindowSpikeRule):
//   - a window counts when it has at least `min_calls` calls: a p99 of a handful
//     of calls is its slowest call;
//   - the command's recent level is the median of the p99s of its last `history`
//     counted windows (so one earlier spike does not move it), forgotten after
//     `stale_reads` reads without a counted window;
//   - a counted window pages when the level has at least `min_history` windows,
//     its p99 is more than `factor` times the level (the buckets double, so a
//     factor of 4 is two buckets up, not the jitter of one) and at least
//     `floor_us` (a command that goes from 5 to 40 µs pages nobody);
//   - at most one event per command and `resend` period (the event-resend-period
//     of the other throttled events), keyed by the command as the monitor's spikes
//     are by their event class.
// The window's p99 joins the level after the check. One read gives at most one
// event: the command the furthest above its level, with up to kShown - 1 others
// in the meta; those named there are throttled too. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "collect/latency_window.h"

namespace qm::collect {

struct WindowSpikeRule {
  std::size_t history = 10;
  std::size_t min_history = 5;
  std::int64_t min_calls = 100;
  double factor = 4;
  double floor_us = 1000;
  std::int64_t stale_reads = 30;
};

class WindowSpikeWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Commands one event names.
  static constexpr std::size_t kShown = 5;

  explicit WindowSpikeWatch(std::chrono::nanoseconds resend, WindowSpikeRule rule = {})
      : resend_(resend), rule_(rule) {}

  // The windows of one read (LatencyWindows::Next) at `now`: an event when one of
  // them pages.
  std::optional<api::Event> Next(const std::vector<LatencyWindow>& windows, Clock::time_point now);

  // Forgets every level (the windows start a new baseline); the throttle stays.
  void Reset() { levels_.clear(); }

  // Commands with a level.
  std::size_t size() const { return levels_.size(); }

 private:
  struct Level {
    std::vector<double> p99s;  // of the last counted windows, oldest first
    std::int64_t last_read = 0;
  };
  // Whether `command` had an event less than `resend_` before `now`.
  bool Throttled(const std::string& command, Clock::time_point now) const;
  void Prune(Clock::time_point now);

  const std::chrono::nanoseconds resend_;
  const WindowSpikeRule rule_;
  std::int64_t reads_ = 0;
  std::unordered_map<std::string, Level> levels_;
  std::unordered_map<std::string, Clock::time_point> sent_;  // command -> its last event
};

}  // namespace qm::collect
