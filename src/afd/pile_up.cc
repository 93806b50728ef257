/*
 * Turns a single concurrency reading into a fault or nothing: 250 gives severity 25.
 */
#include "afd/pile_up.h"

#include "afd/interval.h"

namespace qm::afd {

std::optional<Fault> PileUpDetector::Update(double /*throughput*/, double concurrency) {
  // Negated so that NaN, too, returns here.
  if (!(concurrency >= 100)) return std::nullopt;
  Fault fault;
  fault.Detector = "pile-up";
  fault.Severity = concurrency / 10;
  fault.Diagnostics = "pile-up {c: " + internal::FixedFloat(concurrency, 6) + "}";
  return fault;
}

}  // namespace qm::afd
