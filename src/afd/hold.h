// Package afd (adaptive fault detection): the hold detector, the stall detector
// the agent runs by default. It reads the hold signal (stall_signal.h), which
// decides from two witnesses the server itself confirms whether it held everyone
// up: one command it timed at kMinHold or more, or a poll wait of kMinWaitHold or
// more that its own clock dates as late. Each held observation is a faulty poll;
// its Seconds add up to the fault's Duration.
//
// Stateless: the signal holds all the history the rule needs.
#pragma once

#include <optional>

#include "afd/fault.h"

namespace qm::afd {

class HoldDetector final : public Detector {
 public:
  Signal Input() const override { return Signal::kHold; }

  // Fault "hold" when the observation was held (Seconds above 0), with Severity =
  // the requests held up (its Concurrency) and Diagnostics
  // "held {seconds} s, {requests} requests held up, throughput {t}/s".
  std::optional<Fault> Judge(const telemetry::LittleObservation& o) override;
  // Without the hold's length nothing counts as held: never a fault.
  std::optional<Fault> Update(double throughput, double concurrency) override;
};

}  // namespace qm::afd
