// Package eventreporter: the one road by which the agent's events reach the
// service.
//
// Producers put events on the `events` queue without waiting (SendEvent) and drop
// them when it is full. ReportEvents, the task "sendEvents", creates them through
// the API with two per-type policies:
// - throttled types are sent at most once per resend period: an event of such a
//   type waits for the next tick, and only the latest one pending at a tick whose
//   time is more than the period after the last send goes out; the others are
//   discarded. A failed send is not retried.
// - durable types are retried every DurableRetryInterval() until the API accepts
//   them (only the latest failed event per type is kept for retrying).
// Every other event is sent at once, in arrival order.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/tick_chan.h"

namespace qm::services {

using Clock = std::chrono::system_clock;
using Done = std::monostate;

// What the reporter needs of the API.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // Creates `event` in the service; an error when it was not accepted.
  [[nodiscard]] virtual Status Create(const api::Event& event) = 0;
};

// The API client's events service as an EventClient. `client` must outlive it.
class ApiEventClient final : public EventClient {
 public:
  explicit ApiEventClient(api::Client& client) : client_(client) {}
  Status Create(const api::Event& event) override;

 private:
  api::Client& client_;
};

// Type sets. Fill them before ReportEvents starts: a reporter reads them once,
// when it starts. Safe from any thread.
void AddThrottleEventType(std::string type);
void AddDurableEventType(std::string type);
bool IsThrottleEventType(std::string_view type);
bool IsDurableEventType(std::string_view type);

// How often the durable sender retries failed events: 60 seconds unless changed.
// Read when a reporter starts.
std::chrono::milliseconds DurableRetryInterval();
void SetDurableRetryInterval(std::chrono::milliseconds interval);

// Puts `event` on `events` without waiting. False when `events` is null or
// closed, or full (then "Unable to send event - events channel full." at debug
// level); the event is dropped. True when it was queued.
bool SendEvent(Chan<api::Event>* events, api::Event event);

// The reporter loop; returns when `events` or `ticker` is closed or `stop` is
// requested. `ticker` gives calendar times (a one-second timer in the agent);
// while no throttled event waits, its ticks are left to the queue's rule and do
// not wake the loop. `resendPeriod` is the throttle period. `doneChan`, when
// given, is closed when the reporter returns, however it returns. When durable
// types exist at start, a durable sender task runs beside the loop and is stopped
// and waited for on return.
//
// Throws std::logic_error("Event registered after ReportEvents") when an event of a
// durable type arrives but the type was registered after this reporter started
// (the task runner then restarts the reporter, which picks the type up).
void ReportEvents(std::stop_token stop, EventClient& eventsClient, Chan<api::Event>& events,
                  TickChan& ticker, std::chrono::nanoseconds resendPeriod,
                  Chan<Done>* doneChan = nullptr);

}  // namespace qm::services
