/*
 * Renders an interval's bounds as fixed-point text, so 0.5 and 2 give (0.500000, 2.000000).
 */
#include "afd/interval.h"

#include <fmt/format.h>

#include <cmath>

#include "base/format.h"

namespace qm::afd {

std::string Interval::String() const {
  return "(" + internal::FixedFloat(lower_, 6) + ", " + internal::FixedFloat(upper_, 6) + ")";
}

namespace internal {

std::string FixedFloat(double v, int precision) {
  // fmt alone would write these as lower-case nan and inf.
  if (!std::isfinite(v)) return FormatFloatGeneral(v);
  return fmt::format("{:.{}f}", v, precision);
}

}  // namespace internal
}  // namespace qm::afd
