// Package ewma (adaptive fault detection): the exponentially smoothed model with a
// level, a trend, one-sided squared errors and a lopsided prediction interval, and
// the bank of 80 such models every optimizer of the stall detector drives.
//
// Arithmetic is plain 64-bit floating point in a fixed order, so two runs on the
// same inputs agree to the bit. Not locked: one task owns a model.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "afd/model.h"

namespace qm::afd {

class EwmaModel final : public Model {
 public:
  // alpha: weight of the newest observation in the level (0 to 1); beta: weight of
  // the newest level change in the trend (0: no trend); multiplier: width of the
  // interval in units of the root error, that root first rounded up to a whole number.
  EwmaModel(double alpha, double beta, double multiplier)
      : alpha_(alpha), beta_(beta), multiplier_(multiplier) {}

  double Coverage() const override { return coverage_proportion_; }
  double Mean() const override { return level_value_; }
  // From floor(prediction - lower width) to ceil(prediction + upper width), where
  // prediction = level + trend and each width is multiplier * ceil(sqrt(error)).
  Interval PredictionInterval() const override;
  // Error below (or at) the prediction plus error above it.
  double SquareError() const override { return error_value_below_ + error_value_above_; }
  void Update(double value) override;
  // "e(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}"
  std::string String() const override;

  double Alpha() const { return alpha_; }
  double Beta() const { return beta_; }
  double Multiplier() const { return multiplier_; }
  double Trend() const { return trend_value_; }
  double ErrorBelow() const { return error_value_below_; }
  double ErrorAbove() const { return error_value_above_; }

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  double alpha_;
  double beta_;
  double level_value_ = kNaN;
  double trend_value_ = kNaN;
  double error_value_below_ = kNaN;
  double error_value_above_ = kNaN;
  double coverage_proportion_ = 0;
  double multiplier_;
};

// A fresh model with the given parameters and the start state (level, trend and
// errors NaN, coverage 0).
std::unique_ptr<EwmaModel> NewEwmaModel(double alpha, double beta, double multiplier);

// The 80 models, alpha-major: alphas 0.001, 0.001*1.25, ... while below 0.03 (16),
// each with multipliers 2.1, 2.1*1.25, ... while below 6.0 (5), beta 0. The values
// come from that repeated multiplication, not from a closed form.
std::vector<std::unique_ptr<Model>> NewModelBank();

}  // namespace qm::afd
