#include "afd/hold.h"

#include <algorithm>
#include <cmath>

#include "afd/ewma.h"

namespace qm::afd {
namespace {

constexpr double kCoverageThreshold = 0.8;
// A rise to less concurrency than this is too small to call a stall. It is judged
// on the observation, not on the model's level: the concurrency of a healthy
// server (stall_signal.h) sits near 0, and a rule on the level would never let
// the detector fire.
constexpr double kMinConcurrency = 8.4;
constexpr double kMinSeverity = 5.0;

// Deviations count in root errors of at least 1 (one command per second, one
// request): a model that has seen no spread at all would otherwise make every
// deviation infinitely severe, and an event cannot carry an infinite score.
double RootError(const Model& m) { return std::max(std::sqrt(m.SquareError()), 1.0); }

}  // namespace

HoldDetector::HoldDetector()
    : tput_optimizer_(kCoverageThreshold, NewModelBank()),
      conc_optimizer_(kCoverageThreshold, NewModelBank()) {}

std::optional<Fault> HoldDetector::Update(double throughput, double concurrency) {
  std::optional<Fault> fault = Judge(throughput, concurrency);
  if (fault) {
    // A faulty observation is learnt as far as the edge of its interval: one stall
    // then hardly widens the intervals (a wide one would hide the next, smaller
    // stall for many minutes), while a lasting change still becomes normal, as
    // each faulty poll pushes the edge further out.
    Optimizer::Refusal why = Optimizer::Refusal::kNone;
    throughput = std::max(throughput, tput_optimizer_.Choose(&why)->PredictionInterval().Lower());
    concurrency = std::min(concurrency, conc_optimizer_.Choose(&why)->PredictionInterval().Upper());
  }
  tput_optimizer_.Update(throughput);
  conc_optimizer_.Update(concurrency);
  return fault;
}

std::optional<Fault> HoldDetector::Judge(double throughput, double concurrency) const {
  Optimizer::Refusal why = Optimizer::Refusal::kNone;
  const Model* tput = tput_optimizer_.Choose(&why);
  if (tput == nullptr) return std::nullopt;
  const Model* conc = conc_optimizer_.Choose(&why);
  if (conc == nullptr) return std::nullopt;

  const Interval tput_interval = tput->PredictionInterval();
  const Interval conc_interval = conc->PredictionInterval();
  if (!tput_interval.Below(throughput) || !conc_interval.Above(concurrency)) return std::nullopt;
  if (concurrency < kMinConcurrency) return std::nullopt;

  const double severity = std::abs(throughput - tput->Mean()) / RootError(*tput) +
                          std::abs(concurrency - conc->Mean()) / RootError(*conc);
  // Written as "less than" on purpose: a NaN severity fails it and is reported.
  if (severity < kMinSeverity) return std::nullopt;

  using internal::FixedFloat;
  Fault fault;
  fault.Detector = "hold";
  fault.Severity = severity;
  fault.Diagnostics = "{t: " + FixedFloat(throughput, 6) + " " + tput_interval.String() +
                      ", c: " + FixedFloat(concurrency, 6) + " " + conc_interval.String() +
                      "} ms{t: [" + tput->String() + "], c: [" + conc->String() + "]";
  return fault;
}

Result<std::pair<const Model*, const Model*>> HoldDetector::SelectBoth() const {
  auto tput = tput_optimizer_.Select();
  if (!tput) return Fail(tput.error());
  auto conc = conc_optimizer_.Select();
  if (!conc) return Fail(conc.error());
  return std::pair{*tput, *conc};
}

Result<std::pair<Interval, Interval>> HoldDetector::PredictionIntervals() const {
  auto models = SelectBoth();
  if (!models) return Fail(models.error());
  return std::pair{models->first->PredictionInterval(), models->second->PredictionInterval()};
}

Result<std::pair<double, double>> HoldDetector::Means() const {
  auto models = SelectBoth();
  if (!models) return Fail(models.error());
  return std::pair{models->first->Mean(), models->second->Mean()};
}

std::unique_ptr<HoldDetector> NewHoldDetector() { return std::make_unique<HoldDetector>(); }

}  // namespace qm::afd
