#include "afd/longest_call.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qm::afd {
namespace {

struct Counter {
  std::string command;
  double calls, micros;
};

double Poll(LongestCall& l, const std::vector<Counter>& counters) {
  l.Begin();
  for (const Counter& c : counters) l.Add(c.command, c.calls, c.micros);
  return l.End();
}

TEST(LongestCallTest, TheLongestMeanPerCallBetweenPolls) {
  LongestCall l;
  // The first poll has nothing to compare with, whatever its lifetime counters.
  EXPECT_TRUE(std::isnan(Poll(l, {{"com_get", 1000, 2000}, {"com_debug", 1, 10e6}})));
  struct Step {
    const char* name;
    std::vector<Counter> counters;
    double longest;
  };
  const Step steps[] = {
      {"nothing ran", {{"com_get", 1000, 2000}, {"com_debug", 1, 10e6}}, 0},
      // 130,000 heavier calls in a second: long in total, short each.
      {"a heavier mix",
       {{"com_get", 1000, 2000}, {"com_debug", 1, 10e6}, {"com_lrange", 130000, 0.9e6}},
       0.9 / 130000},
      {"DEBUG SLEEP 2 among short calls",
       {{"com_get", 5000, 10000}, {"com_debug", 2, 12e6}, {"com_lrange", 140000, 1e6}},
       2},
      // A command seen for the first time had no calls before.
      {"a first script of 1.5 s",
       {{"com_get", 6000, 12000},
        {"com_debug", 2, 12e6},
        {"com_lrange", 140000, 1e6},
        {"com_eval", 1, 1.5e6}},
       1.5},
      // After CONFIG RESETSTAT the counters start again lower: not compared.
      {"statistics reset", {{"com_get", 3, 3e6}}, 0},
      {"after the reset", {{"com_get", 4, 3e6 + 20}, {"com_info", 2, 100}}, 50e-6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_NEAR(Poll(l, s.counters), s.longest, 1e-9);
  }
}

}  // namespace
}  // namespace qm::afd
