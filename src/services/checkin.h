// Package checkin, second half: the check-in sender.
//
// Once a minute, at a second fixed for each host (so that many agents spread
// their check-ins over the minute), the task status table (checkin_table.h) is
// sent to the service with the agent's identity. At start-up one "Agent Startup"
// event is sent as well.
//
//   services::CheckinSender checkins(client, "qm-redis-metrics", kVersion, kBuildDeps);
//   checkins.Send(hostId);  // the first check-in, at start-up
//   tasks.GoRobust([&](std::stop_token stop) {
//     checkins.SendLoop(stop, hostId, *ticker->Subscribe());
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/error.h"
#include "base/tick_chan.h"
#include "services/checkin_table.h"
#include "telemetry/ts.h"

namespace qm::services {

// The agent's identity and the client it checks in through. Send and SendLoop
// may run on different threads at once.
class CheckinSender {
 public:
  // Records the agent's identity: this process's id, `version`, the start time
  // (now) and the source revision, which is the last word of `buildInfo` (the
  // part after its last blank, unless that blank is its first character; else
  // empty). `client` must outlive the sender.
  CheckinSender(api::Client& client, std::string_view name, std::string_view version,
                std::string_view buildInfo);

  // Sends the current table to the service now and logs the outcome ("checkin
  // OK", "checkin failed: <error>" at WARN, or "checkin failed with http status
  // <code> <text>"). The table is copied under its lock; the request runs
  // outside it.
  void Send(uint64_t hostId) const;

  // Sends on the first tick, then once a minute: on the first tick at or after the
  // host's chosen second of the next whole minute (RandomlyWithin of Ceil(now, 60)
  // with the low 32 bits of `hostId`). The ticks in between are left to the
  // queue's rule, so the task sleeps through them. Returns when `tick` is closed
  // or `stop` is requested.
  void SendLoop(std::stop_token stop, uint64_t hostId, TickChan& tick) const;

 private:
  api::Client& client_;
  const std::string name_;
  const api::AgentStatus identity_;
};

// Sends the "Agent Startup" event ("<name> starting version <version>", level
// "info") and logs the outcome. Returns the API's error, if any.
[[nodiscard]] Status SendStartupEvent(api::Client& client, uint64_t hostId, std::string_view name,
                                      std::string_view version);

namespace internal {

// SendLoop with the send step replaced; `send` also gets the tick's time (tests
// drive the schedule with it).
void SendLoop(std::stop_token stop, uint64_t hostId, TickChan& tick,
              const std::function<void(uint64_t hostId, telemetry::Ts now)>& send);

}  // namespace internal
}  // namespace qm::services
