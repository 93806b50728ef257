// Package pile_up (adaptive fault detection): the pile-up detector, a fixed
// threshold on the concurrency: 100 or more is a fault of severity concurrency / 10.
// It reads the hold signal, whose concurrency is the requests the server held up
// (the server's own ops per second would pass 100 on any busy server). Stateless;
// safe to share.
#pragma once

#include <optional>

#include "afd/fault.h"

namespace qm::afd {

class PileUpDetector final : public Detector {
 public:
  Signal Input() const override { return Signal::kHold; }
  // Fault "pile-up" with Diagnostics "pile-up {c: %f}" when concurrency >= 100 (NaN
  // is not); the throughput is not used.
  std::optional<Fault> Update(double throughput, double concurrency) override;
};

}  // namespace qm::afd
