/*
 * Folds each sample into one running number by exponential weighting, so no sample history is
 * kept. The factories choose by age between a fixed decay and one with a warm-up.
 */
#include "services/ewma.h"

namespace qm::services {
namespace {

// 2/(30+1) and its complement, written out so the fixed average is bit-exact.
constexpr double kSimpleDecay = 0.06451612903225806;
constexpr double kSimpleKeep = 0.935483870967742;
constexpr double kSimpleAge = 30;

}  // namespace

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kSimpleDecay + value_ * kSimpleKeep;
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += value;
  } else if (count_ == kWarmupSamples) {
    value_ /= kWarmupSamples;
    ++count_;
  } else {
    value_ = value_ * (1 - decay_) + value * decay_;
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Eleven is past both warm-up branches of Add, so the next sample blends into this value instead
  // of being summed or dividing it by ten.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage() { return std::make_unique<SimpleEWMA>(); }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace qm::services
