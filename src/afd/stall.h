// Package stall (adaptive fault detection): the stall detector.
//
// A poll is a stall when the throughput falls below what its history predicts, the
// concurrency rises above what its own history predicts, the concurrency is not
// trivially small (its level at least 8.4) and the combined deviation, in root
// errors of each chosen model, is at least 5. Each signal is predicted by its own
// optimizer over the 80-model bank (ewma.h); the detector needs no settings and is
// silent while the optimizers warm up (the first 31 observations at least).
//
// Not locked: one task owns a detector.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "afd/fault.h"
#include "afd/interval.h"
#include "afd/optimizer.h"
#include "base/error.h"

namespace qm::afd {

class StallDetector final : public Detector {
 public:
  // Two optimizers with coverage threshold 0.8, each with a fresh model bank.
  StallDetector();

  // Judges the observation with models that have not yet seen it, then both
  // optimizers learn it (also when it was faulty, so a lasting change becomes
  // normal). The Fault has Detector "stall", Duration 0, the severity and
  // Diagnostics "{t: %f %v, c: %f %v} ms{t: [%v], c: [%v]" from the throughput, its
  // interval, the concurrency, its interval and the two chosen models. A severity
  // that is +Inf or NaN (a chosen model with zero error) counts as a fault.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  // Intervals of the models the optimizers would choose now: throughput first. The
  // optimizer's error when either cannot choose.
  [[nodiscard]] Result<std::pair<Interval, Interval>> PredictionIntervals() const;
  // The same for the chosen models' means.
  [[nodiscard]] Result<std::pair<double, double>> Means() const;

  const Optimizer& ThroughputOptimizer() const { return tput_optimizer_; }
  const Optimizer& ConcurrencyOptimizer() const { return conc_optimizer_; }

 private:
  std::optional<Fault> Judge(double throughput, double concurrency) const;
  // The models both optimizers would choose now: throughput first.
  Result<std::pair<const Model*, const Model*>> SelectBoth() const;

  Optimizer tput_optimizer_;
  Optimizer conc_optimizer_;
};

std::unique_ptr<StallDetector> NewStallDetector();

}  // namespace qm::afd
