// Package model (adaptive fault detection): the contract of a one-signal predictor.
//
// A model learns one observation at a time and predicts the range of the next.
// Models are owned by one optimizer and used by one task; they are not locked.
#pragma once

#include <string>

#include "afd/interval.h"

namespace qm::afd {

class Model {
 public:
  virtual ~Model() = default;

  // The smoothed share (0 to 1) of recent observations that fell inside the
  // model's own prediction interval.
  virtual double Coverage() const = 0;
  // The current level; NaN before the first observation.
  virtual double Mean() const = 0;
  // Where the next observation is expected; NaN bounds until two were learnt.
  virtual Interval PredictionInterval() const = 0;
  // The current squared-error measure; NaN until two observations were learnt.
  virtual double SquareError() const = 0;
  // Learns one observation.
  virtual void Update(double value) = 0;
  // The model's parameters and state, for diagnostics texts.
  virtual std::string String() const = 0;
};

// The text form ({} gives it too).
inline std::string ToString(const Model& m) { return m.String(); }

}  // namespace qm::afd
