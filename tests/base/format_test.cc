#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, WritesLargestUnitsFirst) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0"},       {500ms, "500ms"},     {1500ms, "1.5s"},  {90s, "1m30s"},
      {1h, "1h0m0s"},   {-2s, "-2s"},         {1500ns, "1.5us"}, {7ns, "7ns"},
      {5s, "5s"},       {1h + 30min, "1h30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(ParseDuration, AcceptsUnitsAndRejectsGarbage) {
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*ParseDuration("300ms"), 300ms);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_EQ(*ParseDuration("-2m"), -120s);
  for (const char* bad : {"", "5", "1x", "s", "1..5s", "-"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(FormatFloat, ShortestForms) {
  const struct {
    double v;
    const char* general;
    const char* plain;
  } cases[] = {
      {123456, "123456", "123456"},
      {0.0001, "0.0001", "0.0001"},
      {1e6, "1e+06", "1000000"},
      {1.5e6, "1.5e+06", "1500000"},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1e-5, "1e-05", "0.00001"},
      {-2.5, "-2.5", "-2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatGeneral(c.v), c.general);
    EXPECT_EQ(FormatFloatPlain(c.v), c.plain);
  }
  EXPECT_EQ(FormatFloatGeneral(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatPlain(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("l1\nl2\t\x01"), "\"l1\\nl2\\t\\x01\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%v|%v|%v|%v", "t", 7, 1.5e6, true), "t|7|1.5e+06|true");
  EXPECT_EQ(Sprintf("%v", Error("boom")), "boom");
  EXPECT_EQ(Sprintf("%v", std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Sprintf("%.2f %d %s %5s|%-4d|", 1.234, -3, "x", "ab", 7), "1.23 -3 x    ab|7   |");
  EXPECT_EQ(Sprintf("100%% %d"), "100% %!d(MISSING)");
}

}  // namespace
}  // namespace qm
