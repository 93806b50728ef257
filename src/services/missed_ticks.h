// Dropped-tick reporter: turns the dropped-tick counts of the shared tickers into
// one telemetry sample per second, so that a task that does not keep up with the
// shared clock shows as a growing "agents.<agent>.dropped_ticks" count.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/tick_chan.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::services {

// At each tick of `ticks` (the agent's: a subscription to the one-second
// ticker), puts on `samples` a Sample of host `hostId` holding one "c" specimen:
// the total of the tickers' Dropped() since start. A change of a ticker's count,
// or of the total, is logged at debug level.
//
// The work is done by the queue's idle-tick rule on the ticker's thread, so this
// task never wakes for a tick and never drops one itself: its own delays do not
// show in the count it reports. The sample is offered without waiting and without
// waking the sender (Chan::TrySendLazy): it goes out with the next sample sent, at
// the latest beside the next tick's. While `samples` is full, that tick's sample is
// left out (the count is a running total, so the next one carries it). Runs until
// `stop` is requested or `ticks` is closed.
void GetMissedPulsecasts(std::stop_token stop, Chan<telemetry::Sample>& samples,
                         std::uint64_t hostId, const std::string& agent,
                         const std::vector<std::shared_ptr<services::Ticker>>& tickers,
                         TickChan& ticks);

}  // namespace qm::services
