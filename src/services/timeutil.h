// Wall-clock boundaries: the agent waits for the next whole second at start-up
// so that every periodic task acts on the same second.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace qm::services {

// The first instant at or after `t` whose Unix time in nanoseconds is a multiple
// of `d`: `t` itself when it is on a boundary (or before 1970, where the
// remainder is negative), else `t` + (`d` - remainder). A `d` of zero or less has
// no boundaries and returns `t`.
std::chrono::system_clock::time_point NextBoundary(std::chrono::system_clock::time_point t,
                                                   std::chrono::nanoseconds d);

// Waits on the calling thread until NextBoundary(now, d) and returns the time it
// woke at (at or after that boundary). nullopt when `stop` is requested first.
std::optional<std::chrono::system_clock::time_point> ToBoundary(std::chrono::nanoseconds d,
                                                                std::stop_token stop = {});

}  // namespace qm::services
