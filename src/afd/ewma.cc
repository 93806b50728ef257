/*
 * Learns from one number at a time and predicts the interval in which the next should fall. The
 * first value sets the level, the second the errors and the trend, and from the third on a value
 * is judged against the interval before it changes the state. NaN in the level or trend marks the
 * stage still to come. The bank spreads such models over smoothing weights and interval widths.
 */
#include "afd/ewma.h"

#include <cmath>

namespace qm::afd {
namespace {

// Weight of the newest observation in the errors and the coverage once the model
// has a trend: 2 / (N + 1) for a window of N = 53.25 observations.
constexpr double kWeight = 0.03686635944700463;
constexpr double kKeep = 0.9631336405529953;  // 1 - kWeight

}  // namespace

Interval EwmaModel::PredictionInterval() const {
  const double predicted = level_value_ + trend_value_;
  // With a prediction of 100, an error below of 2 and a multiplier of 2.1, the root rounds up to
  // 2, the width is 4.2 and the lower bound is floor(95.8) = 95.
  const double lower_width = multiplier_ * std::ceil(std::sqrt(error_value_below_));
  const double upper_width = multiplier_ * std::ceil(std::sqrt(error_value_above_));
  return Interval(std::floor(predicted - lower_width), std::ceil(predicted + upper_width));
}

void EwmaModel::Update(double value) {
  if (std::isnan(level_value_)) {
    level_value_ = value;
    return;
  }
  if (std::isnan(trend_value_)) {
    // The interval still has NaN bounds here, so this never counts as covered;
    // the test stays so that the formula is the same as for later observations.
    if (PredictionInterval().Within(value)) {
      coverage_proportion_ = alpha_ + (1 - alpha_) * coverage_proportion_;
    } else {
      coverage_proportion_ = (1 - alpha_) * coverage_proportion_;
    }
    const double diff = level_value_ - value;
    error_value_above_ = diff * diff;
    error_value_below_ = diff * diff;
    level_value_ = (1 - alpha_) * level_value_ + alpha_ * value;
    // Uses the level just moved: from 10 to 14 with alpha 0.5 the level is 12 and the trend 2.
    trend_value_ = beta_ == 0 ? 0 : value - level_value_;
    return;
  }
  if (PredictionInterval().Within(value)) {
    coverage_proportion_ = kKeep * coverage_proportion_ + kWeight;
  } else {
    coverage_proportion_ = kKeep * coverage_proportion_;
  }
  const double prediction = level_value_ + trend_value_;
  const double new_level = (1 - alpha_) * prediction + alpha_ * value;
  const double new_trend = beta_ * (new_level - level_value_) + (1 - beta_) * trend_value_;
  const double diff = prediction - value;
  const double e = diff * diff;
  // Only the side the value fell on changes; an exact hit shrinks the error below.
  if (value > prediction) {
    error_value_above_ = kWeight * e + kKeep * error_value_above_;
  } else {
    error_value_below_ = kWeight * e + kKeep * error_value_below_;
  }
  // Stored last, since the new trend needs the old level.
  level_value_ = new_level;
  trend_value_ = new_trend;
}

std::string EwmaModel::String() const {
  using internal::FixedFloat;
  return "e(a=" + FixedFloat(alpha_, 4) + ", b=" + FixedFloat(beta_, 4) +
         ", m=" + FixedFloat(multiplier_, 4) + "){l=" + FixedFloat(level_value_, 4) +
         " t=" + FixedFloat(trend_value_, 4) + " e=(" + FixedFloat(error_value_below_, 4) + ", " +
         FixedFloat(error_value_above_, 4) + ") c=" + FixedFloat(coverage_proportion_, 4) + "}";
}

std::unique_ptr<EwmaModel> NewEwmaModel(double alpha, double beta, double multiplier) {
  return std::make_unique<EwmaModel>(alpha, beta, multiplier);
}

std::vector<std::unique_ptr<Model>> NewModelBank() {
  std::vector<std::unique_ptr<Model>> bank;
  bank.reserve(80);
  for (double alpha = 0.001; alpha < 0.03; alpha *= 1.25) {
    for (double multiplier = 2.1; multiplier < 6.0; multiplier *= 1.25) {
      // With beta 0 the trend stays 0, so the prediction is the level itself.
      bank.push_back(NewEwmaModel(alpha, 0, multiplier));
    }
  }
  return bank;
}

}  // namespace qm::afd
