// Package interval (adaptive fault detection): the range in which a model expects
// its next observation.
//
// Bounds are plain doubles. Every comparison with a NaN bound or a NaN value is
// false, so an interval with NaN bounds contains nothing and has nothing above or
// below it. A plain value; safe to copy between threads.
#pragma once

#include <string>

namespace qm::afd {

class Interval {
 public:
  constexpr Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  constexpr double Lower() const { return lower_; }
  constexpr double Upper() const { return upper_; }
  // lower <= f <= upper.
  constexpr bool Within(double f) const { return lower_ <= f && f <= upper_; }
  // f > upper.
  constexpr bool Above(double f) const { return f > upper_; }
  // f < lower.
  constexpr bool Below(double f) const { return f < lower_; }

  // "(%f, %f)" with lower and upper; a bound that is not finite prints as "NaN",
  // "+Inf" or "-Inf".
  std::string String() const;

 private:
  double lower_;
  double upper_;
};

// The text form ({} gives it too), for diagnostics texts.
inline std::string ToString(const Interval& i) { return i.String(); }

namespace internal {

// printf's "%.<precision>f", except that NaN and infinities print as "NaN", "+Inf"
// and "-Inf", as every other float text of the agent does.
std::string FixedFloat(double v, int precision);

}  // namespace internal
}  // namespace qm::afd
