/*
 * Checks how a Sample keeps one entry per metric name and how its contents are read back, then how
 * metric names are matched and cleaned. Specimens go in through Add or AddNear and come out
 * through Get, GetObservations or GetMatches, while Equal compares two whole samples. The last two
 * tests are tables over string functions that need no Sample. Each test builds its own data, so
 * they can run in any order.
 */
#include "telemetry/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace qm::telemetry {
namespace {

TEST(Sample, AddGetHasAndCount) {
  Sample s;
  s.Add({"a", 1, kGauge});
  s.Add({"a", 2, kCounter});
  EXPECT_EQ(s.GetNumMetrics(), 1);
  EXPECT_EQ(s.Get("a").Value, 2);
  EXPECT_EQ(s.Get("a").Type, kCounter);
  EXPECT_FALSE(s.Has("b"));
  // A missing name yields an empty, zeroed Specimen instead of an error, so only Has tells it
  // apart from a stored 0.
  const Specimen none = s.Get("b");
  EXPECT_EQ(none.Name, "");
  EXPECT_EQ(none.Value, 0);
  EXPECT_EQ(none.Type, 0);
}

// AddNear trusts its hint only where the name belongs there: any hint must give
// the same set as Add, with a later value replacing an earlier one.
TEST(Sample, AddNearGivesWhatAddGivesWhateverTheHint) {
  const std::vector<std::string> names = {"b", "d", "f"};
  // The names fall before, between, on and after the stored ones, and each is tried with all four
  // hints, end() included.
  for (const std::string added : {"a", "b", "c", "d", "e", "f", "g"}) {
    for (std::size_t at = 0; at <= names.size(); ++at) {
      Sample near, plain;
      for (const std::string& n : names) {
        near.Add({n, 1, kGauge});
        plain.Add({n, 1, kGauge});
      }
      const auto hint = std::next(near.Points.begin(), static_cast<std::ptrdiff_t>(at));
      const auto put = near.AddNear(hint, {added, 2, kCounter});
      plain.Add({added, 2, kCounter});
      EXPECT_EQ(put->Name, added);
      EXPECT_TRUE(near.Equal(plain)) << "added " << added << " at " << at << ": "
                                     << DebugString(near);
      EXPECT_EQ(near.Get(added).Value, 2);
    }
  }
}

TEST(Sample, GetObservationsCarriesHostAndTime) {
  Sample s{.Host = 7, .Timestamp = 1000};
  EXPECT_TRUE(s.GetObservations().empty());
  s.Add({"a", 1, kGauge});
  s.Add({"b", 2, kCounter});
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  // Sorted first so that the indexes below do not rely on the order GetObservations returns.
  std::sort(obs.begin(), obs.end(), [](auto& x, auto& y) { return x.Name < y.Name; });
  for (const Observation& o : obs) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp, 1000u);
    EXPECT_EQ(o.Rate, 0);
  }
  EXPECT_EQ(obs[0].Name, "a");
  EXPECT_EQ(obs[0].Value, 1);
  EXPECT_EQ(obs[0].Type, kGauge);
  EXPECT_EQ(obs[1].GetSpecimen().Type, kCounter);
  EXPECT_EQ(obs[1].GetObservationKey(), (ObservationKey{7, "b"}));
  EXPECT_EQ(obs[1].GetDataPoint().Value, 2);
  EXPECT_EQ(obs[1].GetDataPoint().Timestamp, 1000u);
}

TEST(Sample, Equal) {
  Sample a{.Host = 1, .Timestamp = 5};
  Sample b{.Host = 2, .Timestamp = 9};
  a.Add({"x", 1, kGauge});
  b.Add({"x", 1, kGauge});
  // Host and Timestamp differ here, yet the samples are equal: only the metrics count.
  EXPECT_TRUE(a.Equal(b));
  b.Add({"y", 1, kGauge});
  // Asked both ways, since a one-sided walk could take a subset for a match.
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  Sample c;
  c.Add({"x", 1, kCounter});
  EXPECT_FALSE(a.Equal(c));
  // NaN never equals itself, so samples with identical NaN entries still differ.
  Sample n1, n2;
  n1.Add({"x", std::nan(""), kGauge});
  n2.Add({"x", std::nan(""), kGauge});
  EXPECT_FALSE(n1.Equal(n2));
}

TEST(Sample, GetMatches) {
  Sample s;
  s.Add({"redis.status.com_get.tput", 1, kCounter});
  s.Add({"redis.status.com_set.time_us", 2, kCounter});
  auto m = s.GetMatches("redis.status.com_%.tput");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Match.Name, "redis.status.com_get.tput");
  EXPECT_EQ(m[0].Substring, "get");
  EXPECT_TRUE(s.GetMatches("nothing.%").empty());
}

// A % stands for a run without dots, which may be empty in the middle ("a..c") but not at the end
// ("a."). With two wildcards the last one is reported: "%.%" on "x.y" gives "y".
TEST(MatchMetricName, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    const char* sub;
  } cases[] = {
      {"a.%.c", "a..c", true, ""},       {"a.%.c", "a.b.d.c", false, ""},
      {"a.%", "a.", false, ""},          {"a.%", "a.b", true, "b"},
      {"%.%", "x.y", true, "y"},         {"a.b", "a.b", true, ""},
      {"a.b", "a.B", false, ""},         {"a.b", "a.bc", false, ""},
      {"%", "", false, ""},              {"", "", true, ""},
  };
  for (const Case& c : cases) {
    std::string sub;
    EXPECT_EQ(MatchMetricName(c.pattern, c.name, &sub), c.match) << c.pattern << " " << c.name;
    // The substring is checked only after a match; its content after a failed one is left open.
    if (c.match) {
      EXPECT_EQ(sub, c.sub) << c.pattern << " " << c.name;
    }
  }
}

// A run of replaced characters becomes one underscore, dropped at the start but kept at the end:
// "__x" gives "x", "x__" gives "x_". The component form also replaces dots.
TEST(Scrub, Table) {
  struct Case {
    std::string in, name, component;
  } cases[] = {
      {"Foo--Bar.Baz", "foo_bar.baz", "foo_bar_baz"},
      {"__x", "x", "x"},
      {"x__", "x_", "x_"},
      {"", "", ""},
      {"Redis Server: Main", "redis_server_main", "redis_server_main"},
      {"10.0.0.1:6379", "10.0.0.1_6379", "10_0_0_1_6379"},
      {"what?\xc3\xa9z", "what?_z", "what?_z"},
      {"agents.qm-redis-metrics.dropped_ticks", "agents.qm_redis_metrics.dropped_ticks",
       "agents_qm_redis_metrics_dropped_ticks"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrubMetricName(c.in), c.name) << c.in;
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component) << c.in;
  }
}

}  // namespace
}  // namespace qm::telemetry
