#include "afd/stall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace qm::afd {
namespace {

// Deterministic noise in [-1, 1], so every run sees the same history.
class Noise {
 public:
  double Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((state_ >> 33) % 1001) / 500.0 - 1.0;
  }

 private:
  std::uint64_t state_ = 42;
};

// Feeds `n` noisy observations around (tput, conc) and fails the test on any fault.
void FeedHistory(StallDetector& d, int n, double tput, double conc, double conc_noise) {
  Noise noise;
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(d.Update(tput + 50 * noise.Next(), conc + conc_noise * noise.Next()))
        << "history observation " << i + 1;
  }
}

TEST(StallDetectorTest, SilentWhileWarmingWhateverTheInput) {
  StallDetector d;
  for (int i = 1; i <= 31; ++i) {
    // Wild alternation: every observation would look faulty to a warm detector.
    const bool low = i % 2 == 0;
    EXPECT_FALSE(d.Update(low ? 1 : 1e6, low ? 1e6 : 1)) << i;
    if (i == 30) {
      EXPECT_EQ(d.Means().error(), ErrWarming());
    }
  }
  // The 32nd observation is the first one judged (here no model qualifies).
  EXPECT_EQ(d.Means().error(), ErrModelsUnsuitable());
}

TEST(StallDetectorTest, SteadyInputStaysSilentThroughTheFortyFifthThenFiresInfinitely) {
  // A perfectly steady history leaves every error at 0; coverage passes 0.8 after
  // the 43rd covered observation following the second one.
  for (int drop_at = 32; drop_at <= 46; ++drop_at) {
    SCOPED_TRACE(drop_at);
    StallDetector d;
    for (int i = 1; i < drop_at; ++i) ASSERT_FALSE(d.Update(1000, 20)) << i;
    auto fault = d.Update(100, 60);
    if (drop_at <= 45) {
      EXPECT_FALSE(fault);
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->Detector, "stall");
    EXPECT_EQ(fault->Duration, 0);
    EXPECT_TRUE(std::isinf(fault->Severity));  // |drop| / sqrt(0)
    EXPECT_EQ(fault->Diagnostics,
              "{t: 100.000000 (1000.000000, 1000.000000), c: 60.000000 (20.000000, "
              "20.000000)} ms{t: [e(a=0.0010, b=0.0000, m=2.1000){l=1000.0000 t=0.0000 "
              "e=(0.0000, 0.0000) c=0.8012}], c: [e(a=0.0010, b=0.0000, m=2.1000){l=20.0000 "
              "t=0.0000 e=(0.0000, 0.0000) c=0.8012}]");
  }
}

TEST(StallDetectorTest, ScenariosAfterALongSteadyPeriod) {
  struct Case {
    const char* name;
    double conc_history, conc_noise;  // concurrency level and spread of the history
    double tput, conc;                // the judged observation
    bool stall;
  };
  const Case cases[] = {
      {"throughput drops while concurrency rises", 20, 2, 100, 60, true},
      {"throughput drops, concurrency unchanged", 20, 2, 100, 20, false},
      {"concurrency rises, throughput unchanged", 20, 2, 1000, 60, false},
      {"concurrency history around 5", 5, 1, 100, 60, false},
      {"concurrency history just below 8.4", 8, 1, 100, 60, false},
      {"small dip and rise inside the bands", 20, 2, 960, 24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallDetector d;
    FeedHistory(d, 600, 1000, c.conc_history, c.conc_noise);
    auto fault = d.Update(c.tput, c.conc);
    EXPECT_EQ(fault.has_value(), c.stall);
    if (fault) {
      EXPECT_EQ(fault->Detector, "stall");
      EXPECT_GE(fault->Severity, 5.0);
      EXPECT_TRUE(std::isfinite(fault->Severity));
      EXPECT_EQ(fault->Diagnostics.rfind("{t: 100.000000 (", 0), 0u) << fault->Diagnostics;
    }
  }
}

TEST(StallDetectorTest, AFaultyObservationIsLearntSoARepeatedOneBecomesNormal) {
  StallDetector d;
  FeedHistory(d, 600, 1000, 20, 2);
  ASSERT_TRUE(d.Update(100, 60));
  int repeats = 0;
  while (d.Update(100, 60) && repeats < 1000) ++repeats;
  EXPECT_LT(repeats, 1000);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(d.Update(100, 60)) << i;
}

TEST(StallDetectorTest, NonNumericInputRaisesNothing) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  StallDetector d;
  FeedHistory(d, 600, 1000, 20, 2);
  EXPECT_FALSE(d.Update(kNaN, 60));
  EXPECT_FALSE(d.Update(100, kNaN));
}

TEST(StallDetectorTest, IntervalsAndMeansComeFromTheSelectedModels) {
  StallDetector d;
  EXPECT_EQ(d.PredictionIntervals().error().message(), "optimizer: warming up");
  FeedHistory(d, 600, 1000, 20, 2);
  auto intervals = d.PredictionIntervals();
  auto means = d.Means();
  ASSERT_TRUE(intervals);
  ASSERT_TRUE(means);
  EXPECT_TRUE(intervals->first.Within(means->first));
  EXPECT_TRUE(intervals->second.Within(means->second));
  EXPECT_NEAR(means->first, 1000, 50);
  EXPECT_NEAR(means->second, 20, 2);
}

}  // namespace
}  // namespace qm::afd
