// The key census's pieces: the budget keeper, and the tally of a pass (prefixes,
// the keys chosen for measuring, estimates, the names sent).
#include <gtest/gtest.h>

#include <map>

#include "collect/census_budget.h"
#include "collect/census_tally.h"
#include "collect/watched_keys.h"

namespace qm::collect {
namespace {

using namespace std::chrono_literals;

TEST(CensusBudget, KeepsTheAverageUnderTheBudget) {
  CensusBudget budget(2ms);
  EXPECT_FALSE(budget.MayRun());  // nothing before the first second
  // Calls of 0.3 ms for 100 seconds, as many as the budget lets run each second.
  int calls = 0;
  for (int second = 0; second < 100; ++second) {
    budget.NewSecond();
    while (budget.MayRun()) {
      budget.Spent(300us);
      ++calls;
    }
  }
  EXPECT_LE(budget.total(), 100 * 2ms + 300us);
  EXPECT_GE(budget.total(), 100 * 2ms - 300us);
  EXPECT_EQ(calls, 667);
  // A call that overran is repaid from the seconds after it.
  CensusBudget slow(2ms);
  slow.NewSecond();
  slow.Spent(7ms);
  int idle = 0;
  for (slow.NewSecond(); !slow.MayRun(); slow.NewSecond()) ++idle;
  EXPECT_EQ(idle, 2);
  // Idle seconds save up at most two seconds' worth.
  CensusBudget saver(2ms);
  for (int i = 0; i < 10; ++i) saver.NewSecond();
  saver.Spent(4ms);
  EXPECT_FALSE(saver.MayRun());
  EXPECT_FALSE(CensusBudget(0ms).MayRun());
}

TEST(CensusTally, PrefixesCountsAndEstimates) {
  CensusTally tally({.Delimiter = ":", .SampleEvery = 1, .SendNames = true});
  const std::map<std::string, std::int64_t> keys = {
      {"user:1", 100}, {"user:2", 300}, {"session:a:b", 50}, {"plain", 10}, {":empty", 7}};
  for (const auto& [key, bytes] : keys) {
    ASSERT_TRUE(tally.Count(key));  // every key measured at SampleEvery 1
    tally.Measured(key, bytes);
  }
  EXPECT_EQ(tally.PrefixOf("session:a:b"), "session");
  EXPECT_EQ(tally.PrefixOf("plain"), "");
  const CensusTally::Report r = tally.Estimate();
  ASSERT_EQ(r.top.size(), 3u);
  EXPECT_EQ(r.top[0].prefix, "user");
  EXPECT_EQ(r.top[0].keys, 2u);
  EXPECT_DOUBLE_EQ(r.top[0].memory, 400);
  EXPECT_EQ(r.largest.front(), (std::pair<std::string, std::int64_t>("user:2", 300)));

  telemetry::Sample s;
  tally.AddSpecimens(s, 12.5);
  std::map<std::string, double> got;
  for (const auto& sp : s.Points) got[sp.Name] = sp.Value;
  EXPECT_EQ(got["redis.status.census_prefix_user.keys"], 2);
  EXPECT_EQ(got["redis.status.census_prefix_session.memory_bytes"], 50);
  // "plain" and ":empty" both have no name before the delimiter.
  EXPECT_EQ(got["redis.status.census_no_prefix.keys"], 2);
  EXPECT_EQ(got["redis.status.census_key_user_2.memory_bytes"], 300);
  EXPECT_EQ(got["redis.status.census_pass_keys"], 5);
  EXPECT_EQ(got["redis.status.census_pass_seconds"], 12.5);
}

TEST(CensusTally, SamplingTopPrefixesAndPrivateNames) {
  // 60 prefixes of growing size, one key in 4 measured: the 50 largest are named,
  // the other 10 summed; unmeasured prefixes take the mean of all.
  CensusTally tally({.Delimiter = "/", .SampleEvery = 4, .SendNames = false});
  std::uint64_t chosen = 0;
  std::uint64_t total = 0;
  for (int p = 0; p < 60; ++p) {
    for (int k = 0; k <= p; ++k) {
      const std::string key = "p" + std::to_string(p) + "/" + std::to_string(k);
      ++total;
      if (tally.Count(key)) {
        ++chosen;
        tally.Measured(key, 100);
      }
    }
  }
  EXPECT_EQ(tally.keys(), total);
  EXPECT_NEAR(static_cast<double>(chosen), total / 4.0, total / 10.0);
  const CensusTally::Report r = tally.Estimate();
  ASSERT_EQ(r.top.size(), kCensusTopPrefixes);
  EXPECT_EQ(r.top.front().prefix, "p59");
  EXPECT_EQ(r.other.keys, 55u);  // p0..p9: 1 + 2 + ... + 10
  for (const auto& p : r.top) EXPECT_DOUBLE_EQ(p.memory, 100.0 * p.keys) << p.prefix;

  telemetry::Sample s;
  tally.AddSpecimens(s, 1);
  // Names are sent as length and hash only.
  const std::string p59 = "redis.status.census_prefix_l3" + NameHash(0, "p59") + ".keys";
  EXPECT_NE(s.Points.find(p59), s.Points.end()) << p59;
  for (const auto& sp : s.Points) EXPECT_EQ(sp.Name.find("p59"), std::string::npos) << sp.Name;
  EXPECT_NE(s.Points.find("redis.status.census_other_prefixes.keys"), s.Points.end());
}

}  // namespace
}  // namespace qm::collect
