// The loop of a read on a slower schedule than the one-second ticker (the latency
// and Sentinel reads): one read on each tick the read is due, and between reads the
// ticker only reports the task alive, without waking it.
//
//   RunOnSlowSchedule(ticks_, reader, [&](TickChan::Time t, const auto& last) {
//     return PeriodDue(last, t, options_.Period);
//   }, stop);
//
// `reader` has `void ReportAlive() const` and `bool Read(TickChan::Time, std::stop_token)`
// (false ends the loop).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>

#include "base/tick_chan.h"

namespace qm::collect {

// Ticks are stamped with their whole second; a read is due a little early rather
// than a whole tick late.
inline constexpr auto kDueSlack = std::chrono::milliseconds(500);

// Whether a read every `period` is due at tick `t`, the last read having been at
// `last` (none yet: due).
inline bool PeriodDue(const std::optional<TickChan::Time>& last, TickChan::Time t,
                      std::chrono::nanoseconds period) {
  return !last || t + kDueSlack >= *last + period;
}

// Runs until `stop` or a read that returns false. `due(t, last)` says whether a read
// is due at tick `t`; it runs under the ticker's rule (IdleTicks), so it must be
// quick and must not block.
template <class Reader, class Due>
void RunOnSlowSchedule(TickChan& ticks, Reader& reader, Due due, std::stop_token stop) {
  std::optional<TickChan::Time> last;  // the last read's tick
  IdleTicks idle(ticks, [&](TickChan::Time t) {
    if (due(t, last)) return false;
    reader.ReportAlive();
    return true;
  });
  while (std::optional<TickChan::Time> now = ticks.Recv(stop)) {
    if (!due(*now, last)) {
      reader.ReportAlive();
      continue;
    }
    last = *now;
    if (!reader.Read(*now, stop)) return;
  }
}

// The loop of a read every `period` of a server that is not a Sentinel (a
// Sentinel has none of the reads that use it): `is_sentinel` may be null.
template <class Reader>
void RunEveryPeriodOffSentinel(TickChan& ticks, Reader& reader, std::chrono::nanoseconds period,
                               const std::atomic<bool>* is_sentinel, std::stop_token stop) {
  RunOnSlowSchedule(
      ticks, reader,
      [&](TickChan::Time t, const std::optional<TickChan::Time>& last) {
        const bool sentinel = is_sentinel != nullptr && is_sentinel->load();
        return !sentinel && PeriodDue(last, t, period);
      },
      stop);
}

}  // namespace qm::collect
