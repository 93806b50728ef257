// Moving averages of a stream of float samples.
//
// The task runner feeds these with fault rates; the decay rules are fixed by that
// use and must not change (the give-up moment of a failing task depends on them).
//
// Not safe for concurrent use: each average belongs to one task.
#pragma once

#include <cstdint>
#include <memory>

namespace qm::services {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// Fixed decay 2/31 (an average over about 30 samples). The first non-zero sample
// after a zero value is taken as it is, so the average starts where the data is.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double value) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Decay 2/(age+1) after a warm-up: the first ten samples are summed, the eleventh
// turns the sum into their mean (and is itself dropped), later ones blend in.
// Value() reads 0 until the warm-up has ended; Set ends the warm-up at once.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr std::uint8_t kWarmupSamples = 10;

  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  void Set(double value) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  std::uint8_t count_ = 0;
};

// With no age, or an age of exactly 30: a SimpleEWMA. Otherwise a VariableEWMA
// with decay 2/(age+1); the age is in samples.
std::unique_ptr<MovingAverage> NewMovingAverage();
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qm::services
