/*
 * Checks both moving averages against values worked out by hand, and which of the two
 * NewMovingAverage returns for a given age.
 */
#include "services/ewma.h"

#include <gtest/gtest.h>

namespace qm::services {
namespace {

TEST(SimpleEWMA, StartsAtFirstNonZeroValueThenDecaysByTwoThirtyFirsts) {
  SimpleEWMA e;
  e.Add(0);
  EXPECT_EQ(e.Value(), 0);
  e.Add(5);
  EXPECT_EQ(e.Value(), 5);  // a zero value starts over
  e.Add(36);
  // The decay is 2/(30+1), so this is (72 + 145)/31 = 7.
  EXPECT_DOUBLE_EQ(e.Value(), 36 * (2.0 / 31) + 5 * (29.0 / 31));
  e.Set(0);
  e.Add(7);
  EXPECT_EQ(e.Value(), 7);
}

TEST(VariableEWMA, ReadsZeroUntilEleventhValueThenTheMeanOfTheFirstTen) {
  VariableEWMA e(2.0 / 6);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after " << i;
  }
  e.Add(1000);  // ends the warm-up and is not blended in
  // The mean of 1 to 10 is 55/10; had 1000 been blended in, the value would be far higher.
  EXPECT_DOUBLE_EQ(e.Value(), 5.5);
  e.Add(8.5);
  EXPECT_DOUBLE_EQ(e.Value(), 5.5 * (4.0 / 6) + 8.5 * (2.0 / 6));
}

TEST(VariableEWMA, SetEndsTheWarmUp) {
  VariableEWMA e(0.5);
  e.Add(3);
  e.Set(4);
  EXPECT_EQ(e.Value(), 4);
  // With a decay of 0.5 the result is halfway between 4 and 2.
  e.Add(2);
  EXPECT_EQ(e.Value(), 3);
}

TEST(NewMovingAverage, AgeThirtyOrNoneIsTheFixedAverage) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto five = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(five.get()), nullptr);
  five->Set(1);
  five->Add(4);  // decay 2/(5+1)
  // 4/6 + 8/6 = 2.
  EXPECT_DOUBLE_EQ(five->Value(), 1 * (4.0 / 6) + 4 * (2.0 / 6));
}

}  // namespace
}  // namespace qm::services
