// Cluster and Sentinel events from a sequence of reads (time driven by the test):
// the baseline, one event per change, the debounced topology change, nodes named
// only when an event asks for them, and the failover whose epoch and address
// arrive in different reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect/cluster_events.h"
#include "collect/sentinel_events.h"

namespace qm::collect {
namespace {

using namespace std::chrono_literals;

ClusterInfo Info(bool ok, std::int64_t pfail, std::int64_t fail, std::int64_t epoch,
                 std::int64_t known = 6) {
  return {.state_ok = ok, .slots_assigned = 16384, .slots_ok = 16384 - pfail - fail,
          .slots_pfail = pfail, .slots_fail = fail, .known_nodes = known, .size = 3,
          .current_epoch = epoch, .my_epoch = 1, .counters = {}};
}

std::vector<ClusterNode> Nodes() {
  return {{.id = "a", .address = "127.0.0.1:7000", .primary = true, .myself = true,
           .connected = true, .serves_slots = true},
          {.id = "b", .address = "127.0.0.1:7001", .primary = true, .fail = true,
           .serves_slots = true},
          {.id = "c", .address = "127.0.0.1:7004\n", .primary = false, .pfail = true,
           .primary_id = "b"}};
}

std::vector<std::string> Types(const std::vector<api::Event>& events) {
  std::vector<std::string> out;
  for (const api::Event& e : events) out.push_back(e.Type);
  return out;
}

TEST(ClusterEvents, FailoverGivesOneOfEach) {
  ClusterEvents events;
  int node_reads = 0;
  const ClusterEvents::ReadNodes read = [&] {
    ++node_reads;
    return std::optional(Nodes());
  };
  const auto t0 = ClusterEvents::Clock::time_point{} + 1000s;
  // Baseline, even with slots already failing: nothing.
  EXPECT_TRUE(events.Next(Info(true, 0, 0, 6), t0, read).events.empty());
  // A primary is suspected, then failed, then its replica takes over (the epoch
  // rises twice while the cluster converges), then all is well.
  std::vector<api::Event> all;
  std::vector<std::string> logs;
  const ClusterInfo reads[] = {Info(true, 5461, 0, 6), Info(true, 0, 5461, 6),
                               Info(true, 0, 5461, 7), Info(true, 0, 0, 8),
                               Info(true, 0, 0, 8),    Info(true, 0, 0, 8),
                               Info(true, 0, 0, 8),    Info(true, 0, 0, 8),
                               Info(true, 0, 0, 8),    Info(true, 0, 0, 8)};
  auto t = t0;
  for (const ClusterInfo& info : reads) {
    t += 1s;
    ClusterEvents::Changes c = events.Next(info, t, read);
    all.insert(all.end(), c.events.begin(), c.events.end());
    logs.insert(logs.end(), c.log_lines.begin(), c.log_lines.end());
  }
  ASSERT_EQ(Types(all), (std::vector<std::string>{"Redis Cluster Slots Failing",
                                                   "Redis Cluster Topology Change"}));
  EXPECT_EQ(all[0].Message,
            "slots pfail 5461, fail 0, nodes 127.0.0.1:7001 primary fail, "
            "127.0.0.1:7004\\n replica fail?");
  EXPECT_EQ(all[0].Level, "error");
  EXPECT_EQ(all[1].Message,
            "known nodes 6 -> 6, size 3 -> 3, epoch 6 -> 8, primaries 127.0.0.1:7000");
  EXPECT_EQ(logs, (std::vector<std::string>{"cluster slots all ok again (16384 assigned)"}));
  EXPECT_EQ(node_reads, 2);  // once per event, never on a quiet read
}

TEST(ClusterEvents, StateChangeAndTopologyThatComesBack) {
  ClusterEvents events;
  const ClusterEvents::ReadNodes none = [] { return std::optional<std::vector<ClusterNode>>(); };
  auto t = ClusterEvents::Clock::time_point{} + 1000s;
  events.Next(Info(true, 0, 0, 6), t, none);
  ClusterEvents::Changes down = events.Next(Info(false, 0, 5461, 6), t += 1s, none);
  ASSERT_EQ(Types(down.events), (std::vector<std::string>{"Redis Cluster State Change",
                                                           "Redis Cluster Slots Failing"}));
  EXPECT_EQ(down.events[0].Message, "cluster state ok -> fail, slots ok 10923, pfail 0, fail 5461");
  EXPECT_EQ(down.events[1].Message, "slots pfail 0, fail 5461");  // nodes unreadable
  EXPECT_TRUE(events.Next(Info(false, 0, 5461, 6), t += 1s, none).events.empty());
  ClusterEvents::Changes up = events.Next(Info(true, 0, 0, 6), t += 1s, none);
  ASSERT_EQ(Types(up.events), (std::vector<std::string>{"Redis Cluster State Change"}));
  EXPECT_EQ(up.events[0].Level, "info");
  // A node that joins and leaves again inside the settle time: no event.
  EXPECT_TRUE(events.Next(Info(true, 0, 0, 6, 7), t += 1s, none).events.empty());
  EXPECT_TRUE(events.Next(Info(true, 0, 0, 6, 6), t += 1s, none).events.empty());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(events.Next(Info(true, 0, 0, 6), t += 1s, none).events.empty());
}

SentinelPrimary Primary(std::string ip, std::int64_t port, std::int64_t epoch, bool o_down = false) {
  return {.name = "main-db", .ip = std::move(ip), .port = port, .s_down = o_down,
          .o_down = o_down, .config_epoch = epoch, .replicas = 1, .other_sentinels = 2,
          .quorum = 2};
}

TEST(SentinelEvents, FailoverQuorumDownAndTilt) {
  SentinelEvents events;
  const auto next = [&](SentinelPrimary p, std::optional<bool> quorum, bool tilt = false) {
    return events.Next({.primaries = {std::move(p)}, .quorum_reachable = {quorum}, .tilt = tilt,
                        .masters = 1});
  };
  EXPECT_TRUE(next(Primary("10.0.0.1", 6379, 0), true).events.empty());  // baseline
  // Quorum lost once, down once, regained once.
  SentinelEvents::Changes lost = next(Primary("10.0.0.1", 6379, 0), false);
  ASSERT_EQ(Types(lost.events), (std::vector<std::string>{"Redis Sentinel Quorum Lost"}));
  EXPECT_EQ(lost.events[0].Message, "primary main-db quorum 2 not reachable, 2 other sentinels known");
  EXPECT_TRUE(next(Primary("10.0.0.1", 6379, 0), false).events.empty());
  SentinelEvents::Changes down = next(Primary("10.0.0.1", 6379, 0, true), true);
  ASSERT_EQ(Types(down.events), (std::vector<std::string>{"Redis Primary Down",
                                                           "Redis Sentinel Quorum Regained"}));
  EXPECT_EQ(down.events[0].Message, "primary main-db at 10.0.0.1:6379 objectively down");
  // The epoch advances a read before the address: one failover event.
  EXPECT_TRUE(next(Primary("10.0.0.1", 6379, 1, true), true).events.empty());
  SentinelEvents::Changes moved = next(Primary("10.0.0.2", 6380, 1), true);
  ASSERT_EQ(Types(moved.events), (std::vector<std::string>{"Redis Failover"}));
  EXPECT_EQ(moved.events[0].Message, "primary main-db failover 10.0.0.1:6379 -> 10.0.0.2:6380, epoch 1");
  EXPECT_EQ(moved.log_lines, (std::vector<std::string>{"primary main-db at 10.0.0.2:6380 up again"}));
  EXPECT_TRUE(next(Primary("10.0.0.2", 6380, 1), true).events.empty());
  // An epoch that advances without a move still reports once, a read later.
  EXPECT_TRUE(next(Primary("10.0.0.2", 6380, 2), true).events.empty());
  EXPECT_EQ(Types(next(Primary("10.0.0.2", 6380, 2), true).events),
            (std::vector<std::string>{"Redis Failover"}));
  // Tilt: one event in, a log line out.
  EXPECT_EQ(Types(next(Primary("10.0.0.2", 6380, 2), true, true).events),
            (std::vector<std::string>{"Redis Sentinel Tilt"}));
  EXPECT_TRUE(next(Primary("10.0.0.2", 6380, 2), true, true).events.empty());
  EXPECT_EQ(next(Primary("10.0.0.2", 6380, 2), true, false).log_lines,
            (std::vector<std::string>{"sentinel left tilt mode"}));
}

}  // namespace
}  // namespace qm::collect
