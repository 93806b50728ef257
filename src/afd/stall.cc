/*
 * Reports a fault when throughput drops and concurrency climbs in the same observation, each
 * measured against its own learned model. Update asks Judge first and teaches both optimizers
 * afterwards, so the order of its calls matters. Judge passes through cheap refusals before it
 * computes a severity and formats the diagnostics. The remaining methods expose what the current
 * models predict and change nothing.
 */
#include "afd/stall.h"

#include <cmath>

#include "afd/ewma.h"

namespace qm::afd {
namespace {

constexpr double kCoverageThreshold = 0.8;
// Below this concurrency level a rise is too small to call a stall.
constexpr double kMinConcurrencyMean = 8.4;
constexpr double kMinSeverity = 5.0;

}  // namespace

StallDetector::StallDetector()
    : tput_optimizer_(kCoverageThreshold, NewModelBank()),
      conc_optimizer_(kCoverageThreshold, NewModelBank()) {}

std::optional<Fault> StallDetector::Update(double throughput, double concurrency) {
  std::optional<Fault> fault = Judge(throughput, concurrency);
  // Reached whatever Judge returned, so observations it refused during warm-up still count towards
  // ending it.
  tput_optimizer_.Update(throughput);
  conc_optimizer_.Update(concurrency);
  return fault;
}

std::optional<Fault> StallDetector::Judge(double throughput, double concurrency) const {
  // Choose fills this in, but a refusal for whatever reason simply means no verdict.
  Optimizer::Refusal why = Optimizer::Refusal::kNone;
  const Model* tput = tput_optimizer_.Choose(&why);
  if (tput == nullptr) return std::nullopt;
  const Model* conc = conc_optimizer_.Choose(&why);
  if (conc == nullptr) return std::nullopt;

  const Interval tput_interval = tput->PredictionInterval();
  const Interval conc_interval = conc->PredictionInterval();
  if (!tput_interval.Below(throughput) || !conc_interval.Above(concurrency)) return std::nullopt;
  // Tests the predicted level, not the reading: a jump from a mean of 2 to 50 is still ignored.
  if (conc->Mean() < kMinConcurrencyMean) return std::nullopt;

  // Throughput 400 against mean 1000 with square error 40000 gives 600 / 200 = 3; concurrency 30
  // against mean 10 with square error 100 gives 2. The sum, 5, is just enough to report.
  const double severity = std::abs(throughput - tput->Mean()) / std::sqrt(tput->SquareError()) +
                          std::abs(concurrency - conc->Mean()) / std::sqrt(conc->SquareError());
  // Written as "less than" on purpose: a NaN severity fails it and is reported.
  if (severity < kMinSeverity) return std::nullopt;

  using internal::FixedFloat;
  Fault fault;
  fault.Detector = "stall";
  fault.Severity = severity;
  fault.Diagnostics = "{t: " + FixedFloat(throughput, 6) + " " + tput_interval.String() +
                      ", c: " + FixedFloat(concurrency, 6) + " " + conc_interval.String() +
                      "} ms{t: [" + tput->String() + "], c: [" + conc->String() + "]";
  return fault;
}

// When neither optimizer can select, the caller sees the throughput's error, since it is asked
// first.
Result<std::pair<const Model*, const Model*>> StallDetector::SelectBoth() const {
  auto tput = tput_optimizer_.Select();
  if (!tput) return Fail(tput.error());
  auto conc = conc_optimizer_.Select();
  if (!conc) return Fail(conc.error());
  return std::pair{*tput, *conc};
}

Result<std::pair<Interval, Interval>> StallDetector::PredictionIntervals() const {
  auto models = SelectBoth();
  if (!models) return Fail(models.error());
  return std::pair{models->first->PredictionInterval(), models->second->PredictionInterval()};
}

// Gives both means or an error, never half a pair.
Result<std::pair<double, double>> StallDetector::Means() const {
  auto models = SelectBoth();
  if (!models) return Fail(models.error());
  return std::pair{models->first->Mean(), models->second->Mean()};
}

std::unique_ptr<StallDetector> NewStallDetector() { return std::make_unique<StallDetector>(); }

}  // namespace qm::afd
