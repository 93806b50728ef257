// Package optimizer (adaptive fault detection): drives a list of models over one
// signal and picks, at each decision, the model whose intervals have been reliable
// and whose errors are smallest.
//
// Not locked: an optimizer and its models belong to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "afd/model.h"
#include "base/error.h"

namespace qm::afd {

// Select's failures, as texts: "optimizer: warming up" while 30 or fewer
// observations were seen, "optimizer: all models unsuitable" when no model's
// coverage exceeds the threshold.
Error ErrWarming();
Error ErrModelsUnsuitable();

class Optimizer {
 public:
  // Why Choose found no model (the allocation-free form of Select's errors).
  enum class Refusal { kNone, kWarming, kModelsUnsuitable };

  // coverage_threshold: the coverage a model must exceed (strictly) to be chosen.
  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<Model>> models)
      : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

  // Every model learns `value`, in list order; then the observation count grows.
  void Update(double value);

  // The model with the smallest SquareError among those whose Coverage exceeds the
  // threshold; the earlier one in the list on a tie. ErrWarming while 30 or fewer
  // observations were seen, ErrModelsUnsuitable when none qualifies. The model
  // stays owned by the optimizer.
  [[nodiscard]] Result<const Model*> Select() const;

  // As Select, without building an Error: nullptr and the reason in *why.
  const Model* Choose(Refusal* why) const;

  std::int64_t Observed() const { return observed_; }
  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }

 private:
  double coverage_threshold_;
  std::vector<std::unique_ptr<Model>> models_;
  std::int64_t observed_ = 0;
};

// The Error for a refusal of Choose (kNone gives an empty Error).
Error RefusalError(Optimizer::Refusal why);

}  // namespace qm::afd
