/*
 * Checks the prediction chain from the bottom up: interval comparisons, the EWMA model that builds
 * an interval from its level, trend and errors, and the optimizer that picks one model from a
 * bank. An observation is first held against the model's current prediction, which moves the
 * errors and the coverage, and then shifts the level and trend. The optimizer chooses the smallest
 * squared error among models that cover enough. Many expected values are compared exactly, so
 * reordering the arithmetic can break a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "afd/ewma.h"
#include "afd/interval.h"
#include "afd/optimizer.h"

namespace qm::afd {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both bounds are inclusive, and a comparison with a NaN bound or value is false. All three
// answers can therefore be false at once, so one cannot be inferred from the other two.
TEST(IntervalTest, ComparisonsAndNaNRules) {
  struct Case {
    double lower, upper, f;
    bool within, above, below;
  };
  const Case cases[] = {
      {7, 15, 7, true, false, false},           {7, 15, 15, true, false, false},
      {7, 15, 6.5, false, false, true},         {7, 15, 15.5, false, true, false},
      {7, 15, kNaN, false, false, false},       {kNaN, kNaN, 10, false, false, false},
      {kNaN, 15, 20, false, true, false},       {7, kNaN, 3, false, false, true},
      {-kInf, kInf, 1e308, true, false, false},
  };
  for (const Case& c : cases) {
    const Interval i(c.lower, c.upper);
    SCOPED_TRACE(i.String() + " with " + std::to_string(c.f));
    EXPECT_EQ(i.Within(c.f), c.within);
    EXPECT_EQ(i.Above(c.f), c.above);
    EXPECT_EQ(i.Below(c.f), c.below);
  }
  EXPECT_EQ(Interval(7, 15.25).String(), "(7.000000, 15.250000)");
  EXPECT_EQ(Interval(kNaN, -kInf).String(), "(NaN, -Inf)");
}

TEST(EwmaModelTest, WorkedExampleToTheBit) {
  EwmaModel m(0.5, 0, 2);
  EXPECT_EQ(m.String(), "e(a=0.5000, b=0.0000, m=2.0000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");
  EXPECT_FALSE(m.PredictionInterval().Within(10));

  // The first value only sets the level; with no earlier prediction there is no error to measure,
  // hence the NaNs.
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  EXPECT_TRUE(std::isnan(m.Trend()));
  EXPECT_TRUE(std::isnan(m.SquareError()));

  // Level 0.5*12 + 0.5*10 = 11. The miss of 2 against the old level seeds both error sides with 4,
  // and with beta 0 the trend is 0.
  m.Update(12);
  EXPECT_EQ(m.Mean(), 11);
  EXPECT_EQ(m.Trend(), 0);
  EXPECT_EQ(m.ErrorBelow(), 4);
  EXPECT_EQ(m.ErrorAbove(), 4);
  EXPECT_EQ(m.Coverage(), 0);  // the NaN interval of the first step covers nothing
  const Interval before = m.PredictionInterval();
  EXPECT_EQ(before.Lower(), 7);  // widths 2 * ceil(sqrt(4)) = 4
  EXPECT_EQ(before.Upper(), 15);

  m.Update(11);
  EXPECT_EQ(m.Mean(), 11);
  EXPECT_EQ(m.Trend(), 0);
  // 11 lies within 7 to 15, so coverage rises from 0 by one smoothing weight, about 0.0369. That
  // weight is separate from alpha, which is 0.5 here.
  EXPECT_EQ(m.Coverage(), 0.03686635944700463);
  // 11 is not above the prediction 11: only the lower error moves.
  EXPECT_EQ(m.ErrorBelow(), 0.9631336405529953 * 4);
  EXPECT_EQ(m.ErrorAbove(), 4);
  EXPECT_EQ(m.SquareError(), 0.9631336405529953 * 4 + 4);
  EXPECT_EQ(m.String(),
            "e(a=0.5000, b=0.0000, m=2.0000){l=11.0000 t=0.0000 e=(3.8525, 4.0000) c=0.0369}");
}

TEST(EwmaModelTest, TrendAndLopsidedInterval) {
  // With beta the trend follows level changes; an observation above the
  // prediction widens only the upper side.
  EwmaModel m(0.5, 0.5, 1);
  for (double v : {10.0, 20.0}) m.Update(v);
  EXPECT_EQ(m.Mean(), 15);
  EXPECT_EQ(m.Trend(), 5);  // value - new level
  m.Update(40);             // prediction 20, new level 30, trend 0.5*15 + 0.5*5
  EXPECT_EQ(m.Mean(), 30);
  EXPECT_EQ(m.Trend(), 10);
  // The value 40 missed the prediction 20 by 20, so 400 enters at the small weight and the old 100
  // keeps the rest: about 111.06.
  EXPECT_EQ(m.ErrorAbove(), 0.03686635944700463 * 400 + 0.9631336405529953 * 100);
  EXPECT_EQ(m.ErrorBelow(), 100);
  const Interval i = m.PredictionInterval();
  EXPECT_EQ(i.Lower(), 40 - 10);
  // The centre is level plus trend, 30 + 10. The square root of 111.06 is about 10.54, rounded up
  // to 11, so the upper bound is 51 while the lower stays at 30.
  EXPECT_EQ(i.Upper(), 40 + std::ceil(std::sqrt(m.ErrorAbove())));
}

TEST(ModelBankTest, EightyModelsAlphaMajorFromRepeatedMultiplication) {
  // 16 alphas times 5 multipliers, each sequence growing by a factor of 1.25. Index i holds alpha
  // number i / 5 and multiplier number i % 5, so model 13 shares its alpha with model 10.
  const auto bank = NewModelBank();
  ASSERT_EQ(bank.size(), 80u);
  auto ewma = [&](std::size_t i) { return dynamic_cast<const EwmaModel*>(bank[i].get()); };
  const double multipliers[] = {2.1, 2.625, 3.28125, 4.1015625, 5.126953125};
  for (std::size_t i = 0; i < bank.size(); ++i) {
    ASSERT_NE(ewma(i), nullptr);
    EXPECT_EQ(ewma(i)->Beta(), 0);
    EXPECT_EQ(ewma(i)->Alpha(), ewma(i - i % 5)->Alpha()) << i;
  }
  EXPECT_EQ(ewma(0)->Alpha(), 0.001);
  EXPECT_EQ(ewma(5)->Alpha(), 0.00125);
  EXPECT_EQ(ewma(10)->Alpha(), 0.0015625);
  EXPECT_EQ(ewma(79)->Alpha(), 0.028421709430404007);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(ewma(k)->Multiplier(), multipliers[k]);
    EXPECT_EQ(ewma(75 + k)->Multiplier(), multipliers[k]);
  }
}

// The list's elements are const and cannot be moved out, so each one serves only as a set of
// parameters for a fresh model.
std::vector<std::unique_ptr<Model>> Models(std::initializer_list<EwmaModel> params) {
  std::vector<std::unique_ptr<Model>> out;
  for (const EwmaModel& p : params)
    out.push_back(NewEwmaModel(p.Alpha(), p.Beta(), p.Multiplier()));
  return out;
}

// 10, 12, 10, 12, ...: every model of the same alpha has the same errors.
void Feed(Optimizer& o, int n) {
  // Each call starts again at 10, so an even n lets the next call continue the alternation.
  for (int i = 0; i < n; ++i) o.Update(i % 2 == 0 ? 10 : 12);
}

TEST(OptimizerTest, WarmsUpForThirtyObservations) {
  // Coverage closes about 0.0369 of its gap to 1 with each covered value and reaches roughly 0.66
  // after 31 values. That satisfies the 0.5 asked for here but not the 0.8 used below, which is
  // why those tests feed 80.
  Optimizer o(0.5, Models({{0.5, 0, 3}}));
  Feed(o, 30);
  auto warming = o.Select();
  ASSERT_FALSE(warming);
  EXPECT_EQ(warming.error().message(), "optimizer: warming up");
  EXPECT_EQ(warming.error(), ErrWarming());
  Feed(o, 1);
  ASSERT_TRUE(o.Select());
  // The selected pointer is borrowed; the optimizer keeps ownership of its models.
  EXPECT_EQ(*o.Select(), o.Models()[0].get());
}

TEST(OptimizerTest, SelectsSmallestErrorAmongCoveringModelsEarlierOnTies) {
  // Same alpha, same errors: the narrow first model covers too little, the two
  // wide ones tie and the earlier wins. A smaller error wins over list order.
  Optimizer ties(0.8, Models({{0.5, 0, 0.1}, {0.5, 0, 3}, {0.5, 0, 3}}));
  Feed(ties, 80);
  EXPECT_LE(ties.Models()[0]->Coverage(), 0.8);
  EXPECT_EQ(ties.Models()[1]->SquareError(), ties.Models()[2]->SquareError());
  ASSERT_TRUE(ties.Select());
  EXPECT_EQ(*ties.Select(), ties.Models()[1].get());

  Optimizer smaller(0.8, Models({{0.5, 0, 3}, {0.01, 0, 3}}));
  Feed(smaller, 80);
  // With alpha 0.5 the level swings between about 10.67 and 11.33 and misses each next value by
  // about 1.33; with 0.01 it creeps from 10 towards 11 and ends with the smaller error.
  ASSERT_LT(smaller.Models()[1]->SquareError(), smaller.Models()[0]->SquareError());
  ASSERT_TRUE(smaller.Select());
  EXPECT_EQ(*smaller.Select(), smaller.Models()[1].get());
}

TEST(OptimizerTest, NoModelCoveringEnoughIsUnsuitable) {
  Optimizer o(0.8, Models({{0.5, 0, 0.1}}));
  Feed(o, 80);
  auto r = o.Select();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "optimizer: all models unsuitable");
  // Starts at kNone so that the check below proves Choose wrote the reason.
  Optimizer::Refusal why = Optimizer::Refusal::kNone;
  EXPECT_EQ(o.Choose(&why), nullptr);
  EXPECT_EQ(why, Optimizer::Refusal::kModelsUnsuitable);
}

}  // namespace
}  // namespace qm::afd
