// Dropped-tick reporter: turns the dropped-tick counts of the shared tickers into
// one telemetry sample per second, so that a task that does not keep up with the
// shared clock shows as a growing "agents.<agent>.dropped_ticks" count.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/chan.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::services {

// Every `period` (its own plain timer, not aligned; the agent's is one second),
// sends to `samples` a Sample of host `hostId` holding one "c" specimen: the total
// of the tickers' Dropped() since start. A change of a ticker's count, or of the
// total, is logged at debug level. Waits while `samples` is full. Runs until
// `stop` is requested or `samples` is closed.
void GetMissedPulsecasts(std::stop_token stop, Chan<telemetry::Sample>& samples,
                         std::uint64_t hostId, const std::string& agent,
                         const std::vector<std::shared_ptr<services::Ticker>>& tickers,
                         std::chrono::nanoseconds period = std::chrono::seconds(1));

}  // namespace qm::services
