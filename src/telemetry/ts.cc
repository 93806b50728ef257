/*
 * Converts between 32-bit seconds and system clock time, and picks a repeatable pseudo-random
 * second within an interval.
 */
#include "telemetry/ts.h"

#include "telemetry/md5.h"

namespace qm::telemetry {

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs_));
}

Ts Ts::RandomlyWithin(Ts dur, std::span<const std::uint32_t> entropy) const {
  const std::uint32_t start = Floor(dur);
  // Unsigned addition, so a large entropy value wraps.
  const std::uint32_t key = entropy.empty() ? start : entropy[0] + start;
  const char be[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                      static_cast<char>(key >> 8), static_cast<char>(key)};
  const auto sum = telemetry::internal::Md5(std::string_view(be, 4));
  const std::uint32_t h = (std::uint32_t{sum[0]} << 24) | (std::uint32_t{sum[1]} << 16) |
                          (std::uint32_t{sum[2]} << 8) | std::uint32_t{sum[3]};
  // The remainder stays below dur: for 125 with dur 60, start is 120 and the result lies in
  // 120..179.
  return Ts(start + h % dur.secs_);
}

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

Ts FromTime(std::chrono::system_clock::time_point t) {
  // floor, not truncation toward zero, so that 0.5 s before the epoch is -1 s.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Conversion is modulo 2^32, so -1 s becomes 4294967295.
  return Ts(static_cast<std::uint32_t>(secs));
}

std::string ToString(Ts t) { return std::to_string(static_cast<std::uint32_t>(t)); }

}  // namespace qm::telemetry
