// Package eventreporter: the one road by which the agent's events reach the
// service.
//
// Producers put events on the `events` queue without waiting (SendEvent) and drop
// them when it is full. EventReporter::Run, the task "sendEvents", creates them through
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
#include <functional>
#include <mutex>
#include <set>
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

// Puts `event` on `events` without waiting. False when `events` is null or
// closed, or full (then "Unable to send event - events channel full." at debug
// level); the event is dropped. True when it was queued.
bool SendEvent(Chan<api::Event>* events, api::Event event);

// The reporter, task "sendEvents": its type sets and the client it sends with.
//
//   services::EventReporter reporter(eventClient, settings.EventResendPeriod);
//   reporter.AddThrottleEventType("Redis Connection Error");
//   tasks.GoRobust([&](std::stop_token stop) { reporter.Run(stop, events, *tick); });
class EventReporter {
 public:
  // `client` must outlive the reporter. `resendPeriod` is the throttle period.
  EventReporter(EventClient& client, std::chrono::nanoseconds resendPeriod)
      : client_(client), resendPeriod_(resendPeriod) {}

  // Type sets. Fill them before Run starts: a run reads them once, when it
  // starts. Safe from any thread.
  void AddThrottleEventType(std::string type);
  void AddDurableEventType(std::string type);
  bool IsThrottleEventType(std::string_view type) const;
  bool IsDurableEventType(std::string_view type) const;

  // How often the durable sender retries failed events: 60 seconds unless
  // changed (at least 1 ms). Read when a run starts.
  std::chrono::milliseconds DurableRetryInterval() const;
  void SetDurableRetryInterval(std::chrono::milliseconds interval);

  // The reporter loop; returns when `events` or `ticker` is closed or `stop` is
  // requested. `ticker` gives calendar times (a one-second timer in the agent);
  // while no throttled event waits, its ticks are left to the queue's rule and do
  // not wake the loop. `doneChan`, when given, is closed when the loop returns,
  // however it returns. When durable types exist at start, a durable sender
  // thread runs beside the loop; it stops through the same `stop`, or, when the
  // loop returns for a closed queue, once it has sent what it was handed, and the
  // loop waits for it before returning.
  //
  // Throws std::logic_error("Event registered after ReportEvents") when an event
  // of a durable type arrives but the type was registered after this run started
  // (the task runner then restarts the reporter, which picks the type up).
  void Run(std::stop_token stop, Chan<api::Event>& events, TickChan& ticker,
           Chan<Done>* doneChan = nullptr);
  // The same loop on a plain timer of its own, started now, that ticks every
  // `tickPeriod` without a thread: the loop waits for a tick only while a
  // throttled event is pending, so at rest it wakes for nothing but events.
  void Run(std::stop_token stop, Chan<api::Event>& events, std::chrono::nanoseconds tickPeriod,
           Chan<Done>* doneChan = nullptr);

 private:
  // Both Runs: `ticker` when one is given, else the own timer of `tickPeriod`.
  void RunLoop(std::stop_token stop, Chan<api::Event>& events, TickChan* ticker,
               std::chrono::nanoseconds tickPeriod, Chan<Done>* doneChan);
  bool Contains(const std::set<std::string, std::less<>>& set, std::string_view type) const;

  EventClient& client_;
  const std::chrono::nanoseconds resendPeriod_;
  mutable std::mutex mu_;  // guards the sets and the interval
  std::set<std::string, std::less<>> throttle_;
  std::set<std::string, std::less<>> durable_;
  std::chrono::milliseconds retryInterval_{std::chrono::seconds(60)};
};

}  // namespace qm::services
