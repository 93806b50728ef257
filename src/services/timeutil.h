// Wall-clock boundaries: the agent waits for the next whole second at start-up
// so that every periodic task acts on the same second.
#pragma once

#include <chrono>
#include <memory>

#include "base/chan.h"

namespace qm::services {

// The first instant at or after `t` whose Unix time in nanoseconds is a multiple
// of `d`: `t` itself when it is on a boundary (or before 1970, where the
// remainder is negative), else `t` + (`d` - remainder). A `d` of zero or less has
// no boundaries and returns `t`.
std::chrono::system_clock::time_point NextBoundary(std::chrono::system_clock::time_point t,
                                                   std::chrono::nanoseconds d);

// A queue that receives the current time once, at NextBoundary(now, d); capacity
// 1, so nobody has to be reading at that moment. A one-shot timer thread sends it.
std::shared_ptr<Chan<std::chrono::system_clock::time_point>> ToBoundary(std::chrono::nanoseconds d);

}  // namespace qm::services
