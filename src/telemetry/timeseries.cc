/*
 * Turns successive counter readings into rates, each measured against the reading before.
 */
#include "telemetry/timeseries.h"

namespace qm::telemetry {

double Deriver::Derivative(double val, telemetry::Ts t) const {
  const std::uint32_t prev = prev_ts_;
  const std::uint32_t now = t;
  // The strict prev < now keeps the divisor above zero.
  if (prev > 0 && prev < now && val >= prev_val_) {
    return (val - prev_val_) / static_cast<double>(now - prev);
  }
  return 0;
}

double Deriver::Add(double val, telemetry::Ts t) {
  const double rate = Derivative(val, t);
  prev_val_ = val;
  prev_ts_ = t;
  return rate;
}

}  // namespace qm::telemetry
