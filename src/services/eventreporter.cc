#include "services/eventreporter.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/format.h"
#include "log/log.h"

namespace qm::services {
namespace {

struct TypeSets {
  std::mutex mu;
  std::set<std::string, std::less<>> throttle;
  std::set<std::string, std::less<>> durable;
  std::chrono::milliseconds retry_interval{std::chrono::seconds(60)};
};

TypeSets& Sets() {
  static auto* sets = new TypeSets();  // never destroyed: tasks outlive static teardown
  return *sets;
}

bool Contains(const std::set<std::string, std::less<>>& set, std::string_view type) {
  std::lock_guard lock(Sets().mu);
  return set.find(type) != set.end();
}

// The latest pending event of one throttled type and when that type last went out.
struct EventReport {
  std::optional<api::Event> event;
  Clock::time_point lastSent{};
};

bool sendEventToAPI(EventClient& client, const api::Event& e) {
  if (auto st = client.Create(e); !st) {
    log::Warnf("error sending event to API: %s", ForLog(st.error().message()));
    return false;
  }
  log::Printf("created event %s/%d (%s)", e.UUID, e.Start, e.Type);
  return true;
}

[[noreturn]] void RegisteredTooLate() {
  throw std::logic_error("Event registered after ReportEvents");
}

// Sends what arrives on `events`; keeps the latest failed event per type and retries
// those every `retryInterval` until accepted. Closes `quit` when `events` closes.
void scheduleEventDurable(EventClient& client, Chan<api::Event>& events,
                          std::chrono::milliseconds retryInterval, Chan<Done>& quit) {
  struct CloseQuit {
    Chan<Done>& quit;
    ~CloseQuit() { quit.Close(); }
  } close_quit{quit};
  using Steady = std::chrono::steady_clock;
  std::map<std::string, api::Event> pending;
  Steady::time_point next = Steady::now() + retryInterval;
  for (;;) {
    api::Event e;
    Steady::time_point now = Steady::now();
    RecvStatus st = events.RecvFor(next > now ? next - now : Steady::duration::zero(), e);
    if (st == RecvStatus::kClosed) return;
    if (st == RecvStatus::kOk) {
      if (!sendEventToAPI(client, e)) pending.insert_or_assign(e.Type, std::move(e));
      continue;
    }
    // A periodic timer that fell behind does not fire twice in a row.
    next += retryInterval;
    if (next <= Steady::now()) next = Steady::now() + retryInterval;
    for (auto it = pending.begin(); it != pending.end();) {
      it = sendEventToAPI(client, it->second) ? pending.erase(it) : std::next(it);
    }
  }
}

}  // namespace

Status ApiEventClient::Create(const api::Event& event) {
  api::Outcome reply = client_.Events.Create(event);
  if (reply.error) return Fail(*reply.error);
  return Ok();
}

void AddThrottleEventType(std::string type) {
  std::lock_guard lock(Sets().mu);
  Sets().throttle.insert(std::move(type));
}

void AddDurableEventType(std::string type) {
  std::lock_guard lock(Sets().mu);
  Sets().durable.insert(std::move(type));
}

bool IsThrottleEventType(std::string_view type) { return Contains(Sets().throttle, type); }
bool IsDurableEventType(std::string_view type) { return Contains(Sets().durable, type); }

std::chrono::milliseconds DurableRetryInterval() {
  std::lock_guard lock(Sets().mu);
  return Sets().retry_interval;
}

void SetDurableRetryInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(Sets().mu);
  Sets().retry_interval = std::max(interval, std::chrono::milliseconds(1));
}

bool SendEvent(Chan<api::Event>* events, api::Event event) {
  if (events == nullptr) return false;
  switch (events->TrySend(std::move(event))) {
    case SendStatus::kOk:
      return true;
    case SendStatus::kFull:
      log::Debug("Unable to send event - events channel full.");
      return false;
    case SendStatus::kClosed:
      break;
  }
  return false;
}

void ReportEvents(std::stop_token stop, EventClient& eventsClient, Chan<api::Event>& events,
                  TickChan& ticker, std::chrono::nanoseconds resendPeriod, Chan<Done>* doneChan) {
  struct CloseDone {
    Chan<Done>* done;
    ~CloseDone() {
      if (done != nullptr) done->Close();
    }
  } close_done{doneChan};

  // The durable sender, when any durable type exists now. On the way out its
  // queue is closed and we wait for it to finish (it closes `quit` last).
  std::unique_ptr<Chan<api::Event>> durable;
  std::unique_ptr<Chan<Done>> quit;
  std::jthread durable_sender;
  bool have_durable;
  {
    std::lock_guard lock(Sets().mu);
    have_durable = !Sets().durable.empty();
  }
  if (have_durable) {
    durable = std::make_unique<Chan<api::Event>>(1);
    quit = std::make_unique<Chan<Done>>(0);
    durable_sender = std::jthread(scheduleEventDurable, std::ref(eventsClient), std::ref(*durable),
                                  DurableRetryInterval(), std::ref(*quit));
  }
  struct StopDurable {
    Chan<api::Event>* durable;
    Chan<Done>* quit;
    ~StopDurable() {
      if (durable == nullptr) return;
      durable->Close();
      while (quit->Recv()) {
      }
    }
  } stop_durable{durable.get(), quit.get()};

  auto to_durable = [&](api::Event e) {
    if (!durable) RegisteredTooLate();
    durable->Send(std::move(e));
  };

  std::map<std::string, EventReport> eventOccurences;
  // A tick with no throttled event waiting does nothing.
  IdleTicks idle(ticker, [&eventOccurences](Clock::time_point) {
    return std::none_of(eventOccurences.begin(), eventOccurences.end(),
                        [](const auto& entry) { return entry.second.event.has_value(); });
  });
  for (;;) {
    std::optional<api::Event> event;
    std::optional<Clock::time_point> tick;
    bool closed = false;
    const int fired = Select(stop,
                             OnRecv(events,
                                    [&](std::optional<api::Event> e) {
                                      closed = !e;
                                      event = std::move(e);
                                    }),
                             OnRecv(ticker, [&](std::optional<Clock::time_point> t) {
                               closed = !t;
                               tick = t;
                             }));
    if (fired < 0 || closed) return;

    if (event) {
      if (IsThrottleEventType(event->Type)) {
        eventOccurences[event->Type].event = std::move(*event);
      } else if (IsDurableEventType(event->Type)) {
        to_durable(std::move(*event));
      } else {
        sendEventToAPI(eventsClient, *event);
      }
      continue;
    }

    const Clock::time_point now = *tick;
    for (auto& [type, report] : eventOccurences) {
      if (report.event && now - report.lastSent > resendPeriod) {
        if (IsDurableEventType(type)) {
          to_durable(std::move(*report.event));
        } else {
          sendEventToAPI(eventsClient, *report.event);
        }
        report.lastSent = now;
      }
      report.event.reset();
    }
  }
}

}  // namespace qm::services
