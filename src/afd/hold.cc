/*
 * Judges by the observation's length alone; throughput and concurrency only fill in the report.
 */
#include "afd/hold.h"

#include <fmt/format.h>

#include "base/format.h"

namespace qm::afd {

std::optional<Fault> HoldDetector::Judge(const telemetry::LittleObservation& o) {
  // Negated rather than written as <= 0, so a NaN length also counts as not held.
  if (!(o.Seconds > 0)) return std::nullopt;
  return Fault{.Detector = "hold",
               .Duration = 0,
               .Severity = o.Concurrency,
               .Diagnostics = fmt::format(
                   "held {} s, {} requests held up, throughput {}/s", FormatFloatGeneral(o.Seconds),
                   FormatFloatGeneral(o.Concurrency), FormatFloatGeneral(o.Throughput))};
}

std::optional<Fault> HoldDetector::Update(double throughput, double concurrency) {
  // Seconds 0 fails Judge's first test, so the result is nullopt.
  return Judge(
      {.Throughput = throughput, .Concurrency = concurrency, .Timestamp = {}, .Seconds = 0});
}

}  // namespace qm::afd
