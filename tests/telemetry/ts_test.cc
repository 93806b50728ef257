#include "telemetry/ts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "telemetry/digest.h"
#include "telemetry/ident.h"
#include "telemetry/timeseries.h"
#include "telemetry/uuid.h"

namespace qm {
namespace {

using telemetry::Ts;

TEST(Ts, CalendarArithmetic) {
  EXPECT_EQ(Ts(125).Floor(60), 120u);
  EXPECT_EQ(Ts(125).Ceil(60), 180u);
  EXPECT_EQ(Ts(120).Ceil(60), 120u);
  EXPECT_EQ(Ts(86400 * 10 + 5).Yesterday(), 86400u * 9);
  EXPECT_EQ(Ts(86400 * 10 + 5).Tomorrow(), 86400u * 11);
  EXPECT_EQ(Ts(0xFFFFFFF0u).Add(0x20), 0x10u);
  EXPECT_EQ(Ts(0x10).Sub(0x20), 0xFFFFFFF0u);
}

TEST(Ts, ConversionsAreWholeUtcSeconds) {
  EXPECT_EQ(Ts(0).Time(), std::chrono::system_clock::time_point{});
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765763020999));
  EXPECT_EQ(telemetry::FromTime(t), 1765763020u);
  EXPECT_EQ(Ts(1765763020).Time().time_since_epoch(), std::chrono::seconds(1765763020));
  // Past 2106 the seconds are truncated to 32 bits.
  EXPECT_EQ(telemetry::FromTime(
                std::chrono::system_clock::time_point(std::chrono::seconds(1ull << 32 | 7))),
            7u);
  const std::uint32_t before = telemetry::FromTime(std::chrono::system_clock::now());
  const std::uint32_t now = telemetry::Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now - before, 1u);
}

TEST(Ts, RandomlyWithinIsStablePerIntervalAndEntropy) {
  const Ts minute = 1765763040;  // a multiple of 60
  const Ts first = minute.RandomlyWithin(60);
  for (std::uint32_t s = 0; s < 60; ++s) {
    EXPECT_EQ(Ts(minute + s).RandomlyWithin(60), first) << s;
  }
  EXPECT_GE(first, minute);
  EXPECT_LT(first, minute + 60);
  // Different entropy moves the point (checked over a few intervals, since two
  // values may collide in one); extra entropy values are ignored.
  int differ = 0;
  for (std::uint32_t k = 0; k < 5; ++k) {
    const Ts t = minute + 60 * k;
    const Ts a = t.RandomlyWithin(60, 1u);
    const Ts b = t.RandomlyWithin(60, 2u);
    differ += a != b;
    const std::uint32_t both[] = {1u, 99u};
    EXPECT_EQ(t.RandomlyWithin(60, both), a);
  }
  EXPECT_GT(differ, 0);
  // The hash input is entropy + interval start (wrapping), in big-endian order:
  // entropy 60 on one interval equals no entropy on the next.
  EXPECT_EQ(minute.RandomlyWithin(3600, 0u), minute.RandomlyWithin(3600));
}

TEST(Uuid, RandIsLowerHexOfTheRequestedBytes) {
  const std::string a = telemetry::Rand();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, telemetry::Rand());
  EXPECT_EQ(telemetry::Rand(8).size(), 16u);
  EXPECT_EQ(telemetry::Rand(0), "");
}

TEST(Ident, IDFromStringIsTheLeadingMd5Bytes) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e, MD5("login") = d56b699830e77ba53855679cb1d252da
  EXPECT_EQ(telemetry::IDFromString(""), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(telemetry::IDFromString("login"), 0xd56b699830e77ba5ull);
}

TEST(Digest, TagDelimitersDefault) { EXPECT_EQ(telemetry::TagDelimiters, "= "); }

TEST(Deriver, RateRules) {
  telemetry::Deriver d;
  EXPECT_EQ(d.Add(100, 1000), 0);  // no previous value
  EXPECT_EQ(d.Add(160, 1060), 1.0);
  EXPECT_EQ(d.Add(50, 1120), 0);     // counter went down
  EXPECT_EQ(d.Add(110, 1180), 1.0);  // measured from 50
  EXPECT_EQ(d.Add(200, 1180), 0);    // same time: 0, but the value is replaced
  EXPECT_EQ(d.Derivative(260, 1240), 1.0);
  EXPECT_EQ(d.Derivative(260, 1240), 1.0);  // Derivative changes nothing
  EXPECT_EQ(d.Add(std::nan(""), 1300), 0);
  d.Advance(2000);
  EXPECT_EQ(d.Add(5000, 2000), 0);  // prevTs is not less than t
  EXPECT_EQ(d.Add(5010, 2005), 2.0);
}

}  // namespace
}  // namespace qm
