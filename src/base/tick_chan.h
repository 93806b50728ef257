// TickChan: a subscriber's queue of clock ticks, and the subscriber's way of
// saying which ticks it has no use for.
//
// Most periodic tasks of the agent do nothing on most ticks: the check-in goes out
// once a minute, a fault period is rarely open, the configuration is read every
// few minutes. Waking a thread every second only to find that out costs more than
// the tasks' real work, so a task can give its queue a rule for the ticks it would
// ignore (IdleTicks). While the task is asleep waiting on the queue, the ticker
// calls the rule instead of waking it; the rule returns true when it did all the
// tick needed (a status update, remembering the time), and the tick is consumed.
// A task that is busy, not waiting, gets its ticks as from any queue, and the
// ticker counts those that find the queue full: the dropped-tick count still
// shows a task that does not keep up.
//
//   telemetry::Ts next = 0;
//   IdleTicks idle(tick, [&](TickChan::Time t) { return next != 0 && FromTime(t) < next; });
//   while (auto t = tick.Recv(stop)) {
//     if (next != 0 && FromTime(*t) < next) continue;  // a tick queued while busy
//     next = Work(*t);
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include "base/chan.h"

namespace qm {

class TickChan final : public Chan<std::chrono::system_clock::time_point> {
 public:
  using Time = std::chrono::system_clock::time_point;
  // Called on the ticker's thread with a tick's time while the owner waits;
  // true: the tick needs nothing more from the owner.
  using Rule = std::function<bool(Time)>;

  explicit TickChan(std::size_t capacity = 0) : Chan(capacity) {}

  // The ticker's delivery: as TrySend, with the rule in force applied first.
  SendStatus Offer(Time t) {
    std::lock_guard lock(rule_mu_);
    if (!rule_) return TrySend(t);
    return TrySendOrSpare(t, rule_);
  }

 private:
  friend class IdleTicks;
  std::mutex rule_mu_;  // guards rule_; held while the rule runs
  Rule rule_;
};

// Puts `rule` in force on `chan` for its own lifetime. The rule runs under the
// locks that keep the owner asleep, so it may read and write the owner's state
// without further locking; it must be quick, must not block and must not use
// `chan`. Declare it after the state the rule uses, so that it ends first.
class IdleTicks {
 public:
  IdleTicks(TickChan& chan, TickChan::Rule rule) : chan_(chan) {
    std::lock_guard lock(chan_.rule_mu_);
    chan_.rule_ = std::move(rule);
  }
  // Returns once no call of the rule is running.
  ~IdleTicks() {
    std::lock_guard lock(chan_.rule_mu_);
    chan_.rule_ = nullptr;
  }
  IdleTicks(const IdleTicks&) = delete;
  IdleTicks& operator=(const IdleTicks&) = delete;

 private:
  TickChan& chan_;
};

}  // namespace qm
