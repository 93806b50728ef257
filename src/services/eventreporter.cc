#include "services/eventreporter.h"

#include <fmt/format.h>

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
#include "base/secret.h"
#include "base/thread_name.h"
#include "log/log.h"

namespace qm::services {
namespace {

// The latest pending event of one throttled type and when that type last went out.
struct EventReport {
  std::optional<api::Event> event;
  Clock::time_point lastSent{};
};

bool sendEventToAPI(EventClient& client, const api::Event& e) {
  if (auto st = client.Create(e); !st) {
    log::Warn("error sending event to API: {}", ForLog(st.error().message()));
    return false;
  }
  log::Info("created event {}/{} ({})", e.UUID, e.Start, e.Type);
  return true;
}

[[noreturn]] void RegisteredTooLate() {
  throw std::logic_error("Event registered after ReportEvents");
}

// Sends what arrives on `events`; keeps the latest failed event per type and retries
// those every `retryInterval` until accepted. Returns once `events` is closed and
// drained, or at once when `stop` is requested.
void scheduleEventDurable(std::stop_token stop, EventClient& client, Chan<api::Event>& events,
                          std::chrono::milliseconds retryInterval) {
  NameThisThread("sendEvents.dur");
  using Steady = std::chrono::steady_clock;
  std::map<std::string, api::Event> pending;
  Steady::time_point next = Steady::now() + retryInterval;
  for (;;) {
    std::optional<api::Event> got;
    bool closed = false;
    const Steady::time_point now = Steady::now();
    const int fired = SelectFor(next > now ? next - now : Steady::duration::zero(), stop,
                                OnRecv(events, [&](std::optional<api::Event> e) {
                                  closed = !e;
                                  got = std::move(e);
                                }));
    if (stop.stop_requested() || closed) return;
    if (fired >= 0) {
      if (!sendEventToAPI(client, *got)) pending.insert_or_assign(got->Type, std::move(*got));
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

void EventReporter::AddThrottleEventType(std::string type) {
  std::lock_guard lock(mu_);
  throttle_.insert(std::move(type));
}

void EventReporter::AddDurableEventType(std::string type) {
  std::lock_guard lock(mu_);
  durable_.insert(std::move(type));
}

bool EventReporter::Contains(const std::set<std::string, std::less<>>& set,
                             std::string_view type) const {
  std::lock_guard lock(mu_);
  return set.find(type) != set.end();
}

bool EventReporter::IsThrottleEventType(std::string_view type) const {
  return Contains(throttle_, type);
}
bool EventReporter::IsDurableEventType(std::string_view type) const {
  return Contains(durable_, type);
}

std::chrono::milliseconds EventReporter::DurableRetryInterval() const {
  std::lock_guard lock(mu_);
  return retryInterval_;
}

void EventReporter::SetDurableRetryInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  retryInterval_ = std::max(interval, std::chrono::milliseconds(1));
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

void EventReporter::Run(std::stop_token stop, Chan<api::Event>& events, TickChan& ticker,
                        Chan<Done>* doneChan) {
  RunLoop(stop, events, &ticker, std::chrono::nanoseconds::zero(), doneChan);
}

void EventReporter::Run(std::stop_token stop, Chan<api::Event>& events,
                        std::chrono::nanoseconds tickPeriod, Chan<Done>* doneChan) {
  RunLoop(stop, events, nullptr, std::max(tickPeriod, std::chrono::nanoseconds(1)), doneChan);
}

void EventReporter::RunLoop(std::stop_token stop, Chan<api::Event>& events, TickChan* ticker,
                            std::chrono::nanoseconds tickPeriod, Chan<Done>* doneChan) {
  struct CloseDone {
    Chan<Done>* done;
    ~CloseDone() {
      if (done != nullptr) done->Close();
    }
  } close_done{doneChan};

  EventClient& eventsClient = client_;
  // The durable sender, when any durable type exists now. It shares this run's
  // stop token; on the way out its queue is closed (it sends what it holds unless
  // stopped) and the thread is joined.
  std::unique_ptr<Chan<api::Event>> durable;
  bool have_durable;
  {
    std::lock_guard lock(mu_);
    have_durable = !durable_.empty();
  }
  if (have_durable) durable = std::make_unique<Chan<api::Event>>(1);
  std::jthread durable_sender;
  if (durable) {
    // The run's own token, not the thread's: one stop request ends both.
    durable_sender = std::jthread(scheduleEventDurable, stop, std::ref(eventsClient),
                                  std::ref(*durable), DurableRetryInterval());
  }
  struct EndDurable {
    Chan<api::Event>* durable;
    std::jthread& sender;
    ~EndDurable() {
      if (durable == nullptr) return;
      durable->Close();
      sender.join();
    }
  } end_durable{durable.get(), durable_sender};

  auto to_durable = [&](api::Event e) {
    if (!durable) RegisteredTooLate();
    (void)durable->Send(std::move(e), stop);  // the sender ends on the same stop
  };

  std::map<std::string, EventReport> eventOccurences;
  const auto nothingPending = [&eventOccurences] {
    return std::none_of(eventOccurences.begin(), eventOccurences.end(),
                        [](const auto& entry) { return entry.second.event.has_value(); });
  };
  // A tick with no throttled event waiting does nothing.
  std::optional<IdleTicks> idle;
  if (ticker != nullptr) idle.emplace(*ticker, [&](Clock::time_point) { return nothingPending(); });
  // Without a ticker the loop keeps the phase of a plain timer started now, and
  // waits for its next tick only while a throttled event is pending: at rest it
  // sleeps until an event arrives.
  using Steady = std::chrono::steady_clock;
  Steady::time_point nextTick = Steady::now() + tickPeriod;
  for (;;) {
    std::optional<api::Event> event;
    std::optional<Clock::time_point> tick;
    bool closed = false;
    const auto onEvent = [&](std::optional<api::Event> e) {
      closed = !e;
      event = std::move(e);
    };
    if (ticker != nullptr) {
      const int fired = Select(stop, OnRecv(events, onEvent),
                               OnRecv(*ticker, [&](std::optional<Clock::time_point> t) {
                                 closed = !t;
                                 tick = t;
                               }));
      if (fired < 0 || closed) return;
    } else if (nothingPending()) {
      if (Select(stop, OnRecv(events, onEvent)) < 0 || closed) return;
    } else {
      // Ticks that passed while nothing was pending are skipped, not caught up.
      const Steady::time_point now = Steady::now();
      while (nextTick <= now) nextTick += tickPeriod;
      const int fired = SelectFor(nextTick - now, stop, OnRecv(events, onEvent));
      if (stop.stop_requested() || closed) return;
      if (fired < 0) {
        tick = Clock::now();
        nextTick += tickPeriod;
      }
    }

    if (event) {
      // Server text in an event is bounded where it is read; this holds every
      // event, whatever raised it, to what one request may carry.
      event->Message = MaskKnownSecrets(event->Message);
      event->Meta = MaskKnownSecrets(event->Meta);
      if (api::BoundEvent(*event)) {
        log::Debug(
            fmt::format("event {} cut to {} bytes", ForLog(event->Type), api::kEventBodyBudget));
      }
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
      if (report.event && now - report.lastSent > resendPeriod_) {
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
