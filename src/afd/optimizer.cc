#include "afd/optimizer.h"

namespace qm::afd {
namespace {

// Select refuses while this many or fewer observations were seen.
constexpr std::int64_t kWarmUpObservations = 30;

}  // namespace

Error ErrWarming() { return Error("optimizer: warming up"); }
Error ErrModelsUnsuitable() { return Error("optimizer: all models unsuitable"); }

Error RefusalError(Optimizer::Refusal why) {
  switch (why) {
    case Optimizer::Refusal::kWarming:
      return ErrWarming();
    case Optimizer::Refusal::kModelsUnsuitable:
      return ErrModelsUnsuitable();
    case Optimizer::Refusal::kNone:
      break;
  }
  return Error();
}

void Optimizer::Update(double value) {
  for (const auto& m : models_) m->Update(value);
  ++observed_;
}

const Model* Optimizer::Choose(Refusal* why) const {
  if (observed_ <= kWarmUpObservations) {
    *why = Refusal::kWarming;
    return nullptr;
  }
  const Model* best = nullptr;
  double best_error = 0;
  for (const auto& m : models_) {
    if (!(m->Coverage() > coverage_threshold_)) continue;
    const double error = m->SquareError();
    // Strictly smaller: on a tie the earlier model stays chosen. The first
    // qualifying model is taken whatever its error, so a NaN error cannot leave
    // the choice empty.
    if (best == nullptr || error < best_error) {
      best = m.get();
      best_error = error;
    }
  }
  *why = best == nullptr ? Refusal::kModelsUnsuitable : Refusal::kNone;
  return best;
}

Result<const Model*> Optimizer::Select() const {
  Refusal why = Refusal::kNone;
  const Model* m = Choose(&why);
  if (m == nullptr) return Fail(RefusalError(why));
  return m;
}

}  // namespace qm::afd
