// Package timeseries: turning a growing counter into a per-second rate.
#pragma once

#include "telemetry/ts.h"

namespace qm::telemetry {

// The state of one rate series. The zero Deriver is ready; one belongs to one task
// (not synchronised).
class Deriver {
 public:
  // (val - prev) / (t - prevTs) when there is a previous value (prevTs > 0), time
  // moved forward and the counter did not go down; 0 otherwise (also for NaN).
  // Changes nothing.
  double Derivative(double val, telemetry::Ts t) const;
  // Derivative(val, t), then remembers val and t whatever the rate was.
  double Add(double val, telemetry::Ts t);
  // Moves the previous time to t, keeping the previous value.
  void Advance(telemetry::Ts t) { prev_ts_ = t; }

 private:
  double prev_val_ = 0;
  telemetry::Ts prev_ts_;
};

}  // namespace qm::telemetry
