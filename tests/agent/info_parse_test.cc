#include "agent/info_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace qm::agent {
namespace {

using telemetry::kCounter;
using telemetry::kGauge;
using telemetry::Sample;
using telemetry::Specimen;

constexpr std::int64_t kNow = 1'800'000'000;

struct Case {
  const char* what;
  std::string report;
  std::vector<Specimen> want;  // exactly the specimens of the sample
  std::int64_t want_uptime = -1;
};

TEST(InfoParser, ReportsToSpecimens) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"table fields with their codes; other lines, comments and blanks ignored",
       "# Server\r\nredis_version:7.0.15\r\nuptime_in_seconds:100\r\n\r\n# Clients\r\n"
       "connected_clients:3\r\nmem_fragmentation_ratio:1.25\r\nused_cpu_sys:0.5",
       {{"redis.status.uptime_in_seconds", 100, kCounter},
        {"redis.status.connected_clients", 3, kGauge},
        {"redis.status.mem_fragmentation_ratio", 1.25, kGauge},
        {"redis.status.used_cpu_sys", 0.5, kCounter}},
       100},
      {"last save time becomes seconds since the save",
       "rdb_last_save_time:" + std::to_string(kNow - 60) + "\r\n",
       {{"redis.status.rdb_secs_since_last_save", 60, kGauge}}},
      {"unparsable last save time reads as 0",
       "rdb_last_save_time:soon\r\n",
       {{"redis.status.rdb_secs_since_last_save", static_cast<double>(kNow), kGauge}}},
      {"command statistics, old and new forms",
       "# Commandstats\r\ncmdstat_get:calls=10,usec=25,usec_per_call=2.50\r\n"
       "cmdstat_config|get:calls=3,usec=40,usec_per_call=13.33,rejected_calls=0,"
       "failed_calls=0\r\n",
       {{"redis.status.com_get.tput", 10, kCounter},
        {"redis.status.com_get.time_us", 25, kCounter},
        {"redis.status.com_config|get.tput", 3, kCounter},
        {"redis.status.com_config|get.time_us", 40, kCounter}}},
      {"command statistics with fewer numbers or in another order are skipped",
       "cmdstat_set:calls=5\r\ncmdstat_del:calls=5,usec=\r\ncmdstat_ping:usec=5,calls=3\r\n"
       "cmdstat_hset:calls=x,usec=1\r\ncmdstat_hget:calls=99999999999999999999,usec=1\r\n"
       "cmdstat_incr:\r\ncmdstat_decr:calls=-2,usec=+7\r\n",
       {{"redis.status.com_decr.tput", -2, kCounter},
        {"redis.status.com_decr.time_us", 7, kCounter}}},
      {"non-numeric, empty, out-of-range and doubly signed values are skipped",
       "used_memory:abc\r\nused_memory_rss:\r\nused_memory_peak:1e999\r\n"
       "used_memory_lua:+-1\r\nblocked_clients:7 \r\nloading:+1\r\nevicted_keys:inf\r\n",
       {{"redis.status.loading", 1, kGauge}, {"redis.status.evicted_keys", inf, kCounter}}},
      {"unparsable uptime reads as 0 and still counts as read",
       "uptime_in_seconds:long\r\n",
       {{"redis.status.uptime_in_seconds", 0, kCounter}},
       0},
      {"lines without a colon, and names that only resemble fields",
       "connected_clients 5\r\nconnected_clients_x:5\r\n:5\r\ncmdstat:calls=1,usec=1\r\n",
       {}},
      {"a later duplicate replaces an earlier one",
       "connected_clients:1\r\nconnected_clients:2\r\n",
       {{"redis.status.connected_clients", 2, kGauge}}},
      {"only CRLF ends a line: a value holding a bare LF does not parse",
       "connected_clients:1\nblocked_clients:2\r\n",
       {}},
      {"an empty report", "", {}},
  };
  const InfoParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample sample;
    EXPECT_EQ(parser.AddReport(c.report, kNow, sample), c.want_uptime);
    EXPECT_EQ(sample.GetNumMetrics(), static_cast<int>(c.want.size()));
    for (const Specimen& want : c.want) {
      ASSERT_TRUE(sample.Has(want.Name)) << want.Name;
      const Specimen got = sample.Get(want.Name);
      EXPECT_EQ(got.Name, want.Name);
      EXPECT_EQ(got.Value, want.Value) << want.Name;
      EXPECT_EQ(got.Type, want.Type) << want.Name;
    }
  }
}

TEST(InfoParser, TableHasFortyDistinctFieldsWithKnownCodes) {
  std::set<std::string_view> names;
  for (const InfoField& f : kInfoFields) {
    names.insert(f.name);
    EXPECT_TRUE(f.code == kGauge || f.code == kCounter) << f.name;
  }
  EXPECT_EQ(names.size(), 40u);
}

}  // namespace
}  // namespace qm::agent
