// The fault high-alert period, task "sendFaults".
//
// A fault announced on the host (by this agent or a sibling, through the fault
// tracker's notification files) opens a high-alert period of fault-duration
// (15 s by default), during which the configuration collector reads on every
// tick. The period is measured in shared one-second ticks: a fault that arrives
// after tick T keeps the alert on for every tick up to T + fault-duration.
//
//   afd::SendFaults sendFaults(faultsReceived, *oneSec->Subscribe(),
//                                settings.FaultDuration, inFault);
//   tasks.GoRobust([&](std::stop_token stop) { sendFaults.Run(stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

#include "api/records.h"
#include "base/chan.h"
#include "services/pulsecast.h"

namespace qm::afd {

// The period's state, without the queues: what sendFaults does with each input.
class HighAlert {
 public:
  using Clock = std::chrono::system_clock;

  explicit HighAlert(std::chrono::nanoseconds faultDuration) : faultDuration_(faultDuration) {}

  // A fault was reported: it counts as seen at the last tick (the zero time before
  // the first tick, which never opens a period).
  void OnFault() { lastFaultTrackerDetection_ = now_; }
  // A tick at `t`: whether the alert is on now. Logs "fault high-alert period
  // ended" on the tick that ends a period.
  bool OnTick(Clock::time_point t);
  bool inFault() const { return inFault_; }
  // Whether a tick at `t` leaves the alert off without a word: no period is open
  // and none would be.
  bool QuietAt(Clock::time_point t) const {
    return !inFault_ && t - lastFaultTrackerDetection_ > faultDuration_;
  }

 private:
  std::chrono::nanoseconds faultDuration_;
  Clock::time_point now_{};
  Clock::time_point lastFaultTrackerDetection_{};
  bool inFault_ = false;
};

// The task. Faults from `faultsReceived` (the tracker's outbound side) and ticks
// from `ticks` drive a HighAlert, whose state is published in `inFault` after
// every tick together with an "OK" for "sendFaults" in the task status table.
// The HighAlert belongs to the task object, not to one run: when the runner
// restarts the task, an open period goes on. Everything given to the constructor
// must outlive the task.
class SendFaults {
 public:
  SendFaults(Chan<api::Event>& faultsReceived, services::TickChan& ticks,
             std::chrono::nanoseconds faultDuration, std::atomic<bool>& inFault)
      : faultsReceived_(faultsReceived), ticks_(ticks), inFault_(inFault), alert_(faultDuration) {}

  // sendFaults: outside a period the ticks are handled by the queue's rule,
  // without waking the task. Returns when either queue is closed or `stop` is
  // requested.
  void Run(std::stop_token stop);

 private:
  Chan<api::Event>& faultsReceived_;
  services::TickChan& ticks_;
  std::atomic<bool>& inFault_;
  HighAlert alert_;  // one run at a time uses it
};

}  // namespace qm::afd
