#include "afd/hold.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::afd {
namespace {

// The hold signal decides whether a poll was held (Seconds above 0); the detector
// turns each held observation into a fault whose severity is the requests held up.
TEST(HoldDetectorTest, AHeldObservationIsAFault) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double throughput, concurrency, seconds;
    bool fault;
  };
  const Case cases[] = {
      {3000, 0.9, 0, false},      // a healthy poll
      {130000, 7.9, 0, false},    // a heavier mix: the rate falls, nobody held
      {1472, 4004, 1.0, true},    // a 1 s hold at 4000 ops/s
      {0, 0, 2.5, true},          // a hold with no load still holds the server
      {kNaN, kNaN, kNaN, false},  // nothing known
  };
  HoldDetector d;
  EXPECT_EQ(d.Input(), Signal::kHold);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto fault = d.Judge({.Throughput = c.throughput,
                                .Concurrency = c.concurrency,
                                .Timestamp = {},
                                .Seconds = c.seconds});
    ASSERT_EQ(fault.has_value(), c.fault);
    if (!fault) continue;
    EXPECT_EQ(fault->Detector, "hold");
    EXPECT_EQ(fault->Severity, c.concurrency);
    EXPECT_EQ(fault->Duration, 0);
  }
  const auto f = d.Judge({.Throughput = 1472, .Concurrency = 4004, .Timestamp = {}, .Seconds = 1});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Diagnostics, "held 1 s, 4004 requests held up, throughput 1472/s");
  // Throughput and concurrency alone never say how long the server held them.
  EXPECT_FALSE(d.Update(1, 1e9));
}

}  // namespace
}  // namespace qm::afd
