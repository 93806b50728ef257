// Package afd (adaptive fault detection): what a detector reports, and the contract
// every detector meets.
//
// A detector is fed one observation per INFO poll and answers with a Fault when
// that observation is faulty. Detectors belong to the one task that feeds them
// (through the FaultDetector of front.h) and are not locked.
#pragma once

#include <optional>
#include <string>

#include "telemetry/records.h"

namespace qm::afd {

struct Fault {
  std::string Detector;     // the detector's name: "stall", "hold", "pile-up"
  int Duration = 0;         // polls; detectors leave it 0, the front sets it
  double Severity = 0;      // how far outside normal behaviour; may be +Inf or NaN
  std::string Diagnostics;  // a human-readable account of the decision
};

// What a poll is turned into before a detector sees it. Each detector reads one.
enum class Signal {
  // The rate of the command counter as throughput, the server's own
  // instantaneous_ops_per_sec as concurrency; one poll each (Seconds 1).
  kCommandRate,
  // The hold signal of stall_signal.h: the throughput between replies, the requests
  // the server held up and how long it held them.
  kHold,
};

class Detector {
 public:
  virtual ~Detector() = default;
  // The signal this detector is fed.
  virtual Signal Input() const { return Signal::kCommandRate; }
  // Judges one observation (throughput in commands per second, concurrency as the
  // collector measures it) and learns from it. A Fault when it is faulty, else
  // nullopt. Never fails: whatever keeps it from deciding means no fault.
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
  // Judges a whole observation; Update of its throughput and concurrency unless
  // the detector reads more of it.
  virtual std::optional<Fault> Judge(const telemetry::LittleObservation& o) {
    return Update(o.Throughput, o.Concurrency);
  }
};

}  // namespace qm::afd
