#include "services/timeutil.h"

#include "base/stop_wait.h"

namespace qm::services {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

system_clock::time_point NextBoundary(system_clock::time_point t, nanoseconds d) {
  if (d <= nanoseconds(0)) return t;
  const auto unix_ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  const nanoseconds remainder = unix_ns % d;
  if (remainder > nanoseconds(0)) {
    return t + std::chrono::duration_cast<system_clock::duration>(d - remainder);
  }
  return t;
}

std::optional<system_clock::time_point> ToBoundary(nanoseconds d, std::stop_token stop) {
  const system_clock::time_point now = system_clock::now();
  // Wait on the steady clock for the span to the boundary, then make sure the wall
  // clock got there too (the two clocks drift by small amounts).
  const system_clock::time_point boundary = NextBoundary(now, d);
  for (system_clock::time_point t = now;; t = system_clock::now()) {
    if (t >= boundary) return t;
    if (!SleepFor(boundary - t, stop)) return std::nullopt;
  }
}

}  // namespace qm::services
