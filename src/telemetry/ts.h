// Package ts: the second-resolution timestamp of every telemetry record, event and
// check-in. A Ts is whole Unix seconds in 32 bits, without time zone or sub-second
// part; all arithmetic on it wraps modulo 2^32. Values are plain and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace qm::telemetry {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr Ts(std::uint32_t secs) : secs_(secs) {}  // NOLINT: a Ts is a number
  constexpr operator std::uint32_t() const { return secs_; }

  // The instant at this whole second, in UTC.
  std::chrono::system_clock::time_point Time() const;

  constexpr Ts Add(Ts secs) const { return Ts(secs_ + secs.secs_); }
  constexpr Ts Sub(Ts secs) const { return Ts(secs_ - secs.secs_); }
  // Floor, Ceil and RandomlyWithin need dur > 0.
  constexpr Ts Floor(Ts dur) const { return Ts(secs_ - secs_ % dur.secs_); }
  constexpr Ts Ceil(Ts dur) const {
    return secs_ % dur.secs_ == 0 ? *this : Ts(Floor(dur).secs_ + dur.secs_);
  }
  // A point of the dur-long interval holding this Ts, picked by hashing the interval
  // start (plus the first entropy value, if any; the rest are ignored). The same
  // interval and entropy always give the same point.
  Ts RandomlyWithin(Ts dur, std::span<const std::uint32_t> entropy = {}) const;
  Ts RandomlyWithin(Ts dur, std::uint32_t entropy) const {
    return RandomlyWithin(dur, std::span<const std::uint32_t>(&entropy, 1));
  }
  // Midnight UTC at the start of the previous / next day.
  constexpr Ts Yesterday() const { return Ts((secs_ - 86400u) / 86400u * 86400u); }
  constexpr Ts Tomorrow() const { return Ts((secs_ + 86400u) / 86400u * 86400u); }

 private:
  std::uint32_t secs_ = 0;
};

// The system clock's current whole Unix seconds, truncated to 32 bits.
Ts Now();
// Whole Unix seconds of `t` (the sub-second part dropped), truncated to 32 bits.
Ts FromTime(std::chrono::system_clock::time_point t);

// The decimal seconds, also what {} gives.
std::string ToString(Ts t);

}  // namespace qm::telemetry
