// The INFO collector against a real redis-server, driven by injected ticks on a
// rendezvous queue: every tick gives exactly one sample, so receiving it is the
// point where the tick is done.
#include "collect/info_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/time_text.h"
#include "collect/info_parse.h"
#include "collect/latency_collector.h"
#include "collect/vars_collector.h"
#include "log/log.h"
#include "redis/connect.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "support/cluster_rig.h"
#include "support/redis_server.h"
#include "support/scripted_server.h"
#include "telemetry/aggregator.h"

namespace qm::collect {
namespace {

using std::chrono::system_clock;
using telemetry::Sample;

constexpr std::uint64_t kHost = 4242;

// The collector task on its own thread, with the queues a test reads.
class Collector {
 public:
  // Connections authenticate as `user` with `password` when `user` is not empty.
  explicit Collector(const std::string& address,
                     InfoCollectorOptions options = {.InfoFreq = 1, .HostID = kHost},
                     std::string user = "", std::string password = "")
      : pool_({.Dial = [address, user, password]() -> Result<redis::ConnPtr> {
                 auto c = redis::Dial("tcp", address);
                 if (c && !user.empty()) {
                   if (auto ok = (*c)->Do("AUTH", user, password); ok.err) return Fail(*ok.err);
                 }
                 return c;
               },
               .MaxIdle = 1}),
        collector_(pool_, ticks_, pause, std::move(options),
                   {.Samples = samples, .Events = events, .RecordedFaults = faults}),
        task_([this](std::stop_token stop) { collector_.Run(stop); }) {}
  ~Collector() {
    task_.request_stop();
    task_.join();
  }

  // Ticks at `now` (the next whole second after the previous tick by default) and
  // returns the sample it gave.
  Sample Tick(std::optional<system_clock::time_point> now = std::nullopt) {
    now_ = now ? *now : now_ + std::chrono::seconds(1);
    EXPECT_TRUE(ticks_.Send(now_));
    std::optional<Sample> s = samples.Recv();
    EXPECT_TRUE(s);
    return s ? std::move(*s) : Sample{};
  }

  Chan<Sample> samples{20};
  Chan<api::Event> events{20};
  Chan<api::Event> faults{0};
  telemetry::StaleSamplePause pause;

 private:
  redis::Pool pool_;
  services::TickChan ticks_{0};
  system_clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  InfoCollector collector_;
  std::jthread task_;
};

redis::ConnPtr Connect(const testing::RedisServer& server) {
  auto c = redis::Dial("tcp", server.address());
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

std::string Info(redis::Conn& c) {
  auto info = redis::String(c.Do("INFO"));
  EXPECT_TRUE(info) << info.error().message();
  return info.value_or("");
}

// The server's uptime; -1 when it does not answer.
std::int64_t Uptime(const testing::RedisServer& server) {
  Sample s;
  return InfoParser().AddReport(Info(*Connect(server)), 0, s);
}

std::vector<api::Event> Drain(Chan<api::Event>& events) {
  std::vector<api::Event> out;
  api::Event e;
  while (events.TryRecv(e) == RecvStatus::kOk) out.push_back(e);
  return out;
}

TEST(InfoCollector, SampleFromRealServerHasEveryTableFieldAndCommandStats) {
  testing::RedisServer server;
  auto client = Connect(server);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->Do("GET", "k").ok());
  const std::string info = Info(*client);

  Collector collector(server.address());
  const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  const Sample s = collector.Tick(now);

  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp, telemetry::FromTime(now));
  int reported = 0;
  for (const InfoField& f : kInfoFields) {
    if (info.find("\r\n" + std::string(f.name) + ":") == std::string::npos) continue;
    ++reported;
    const std::string name = f.name == "rdb_last_save_time"
                                 ? "redis.status.rdb_secs_since_last_save"
                                 : "redis.status." + std::string(f.name);
    ASSERT_TRUE(s.Has(name)) << name;
    EXPECT_EQ(s.Get(name).Type, f.code) << name;
  }
  EXPECT_GE(reported, 30);  // the fields this server version still reports
  EXPECT_FALSE(s.Has("redis.status.rdb_last_save_time"));
  EXPECT_GE(s.Get("redis.status.rdb_secs_since_last_save").Value, 0);
  EXPECT_LT(s.Get("redis.status.rdb_secs_since_last_save").Value, 3600);

  EXPECT_EQ(s.Get("redis.status.com_get.tput").Value, 10);
  EXPECT_EQ(s.Get("redis.status.com_get.tput").Type, telemetry::kCounter);
  EXPECT_TRUE(s.Has("redis.status.com_get.time_us"));
  EXPECT_TRUE(s.Has("redis.status.com_info.tput"));
  EXPECT_EQ(s.Get(kFaultCountName).Value, 0);
  EXPECT_EQ(s.Get(kFaultCountName).Type, telemetry::kCount);
  ASSERT_TRUE(services::TaskStatus("getStatus"));
  EXPECT_EQ(services::TaskStatus("getStatus")->Status, "OK");

  // The next tick counts the collector's own INFO commands too: the first tick sends
  // two (INFO, INFO commandstats), the second of which counts the first already; a
  // server that takes several sections gets one command from the second tick on.
  ServerState state;
  Sample probe;
  (void)InfoParser().AddReport(info, 0, probe, &state);
  const bool several = state.Version() && TakesSeveralInfoSections(*state.Version());
  const Sample next = collector.Tick();
  EXPECT_EQ(next.Get("redis.status.com_get.tput").Value, 10);
  EXPECT_EQ(next.Get("redis.status.com_info.tput").Value,
            s.Get("redis.status.com_info.tput").Value + (several ? 1 : 2));
  EXPECT_TRUE(Drain(collector.events).empty());
}

// At debug level each tick says when it ran, the time apart from the words.
TEST(InfoCollector, DebugLineGivesTheTickTime) {
  testing::RedisServer server;
  Collector collector(server.address());
  const system_clock::time_point at = system_clock::now();
  const int level = log::CurrentLevel();
  log::SetLevel(log::kDebug);
  ::testing::internal::CaptureStderr();
  (void)collector.Tick(at);
  const std::string log = ::testing::internal::GetCapturedStderr();
  log::SetLevel(level);
  EXPECT_NE(log.find("INFO tick " + FormatTime(at) + "\n"), std::string::npos) << log;
}

// The first tick learns the server's version from its INFO reply; a server that
// takes several sections is then read with one command per tick, errorstats included.
TEST(InfoCollector, VersionFromTheFirstReplyPicksOneCommandPerTick) {
  testing::RedisServer server;
  auto client = Connect(server);
  ASSERT_FALSE(redis::String(client->Do("NOSUCHCOMMAND")));
  Sample probe;
  ServerState state;
  (void)InfoParser().AddReport(Info(*client), 0, probe, &state);
  const std::optional<RedisVersion> version = state.Version();
  ASSERT_TRUE(version);
  const bool several = TakesSeveralInfoSections(*version);

  Collector collector(server.address());
  const Sample first = collector.Tick();
  EXPECT_TRUE(first.Has("redis.status.uptime_in_seconds"));
  const Sample second = collector.Tick();
  const Sample third = collector.Tick();
  const double per_tick = third.Get("redis.status.com_info.tput").Value -
                          second.Get("redis.status.com_info.tput").Value;
  EXPECT_EQ(per_tick, several ? 1 : 2);
  if (several) {
    EXPECT_TRUE(third.Has("redis.status.errorstat_err.count"));
  }
  for (const InfoField& f : kInfoFields) {
    EXPECT_EQ(second.Has("redis.status." + std::string(f.name)),
              third.Has("redis.status." + std::string(f.name)))
        << f.name;
  }
}

// A cluster node gets CLUSTER INFO in the round trip once its mode is known; a
// server without cluster mode is asked nothing more.
TEST(InfoCollector, ClusterNodeAddsClusterInfo) {
  testing::RedisServer node({.extra_args = {"--cluster-enabled", "yes"}});
  Collector collector(node.address());
  EXPECT_FALSE(collector.Tick().Has("redis.status.cluster_state"));  // mode not yet known
  const Sample second = collector.Tick();
  EXPECT_EQ(second.Get("redis.status.cluster_state").Value, 0);  // no slots assigned
  EXPECT_EQ(second.Get("redis.status.cluster_known_nodes").Value, 1);
  EXPECT_TRUE(second.Has("redis.status.cluster_current_epoch"));
  EXPECT_GE(collector.Tick().Get("redis.status.com_cluster_info.tput").Value, 1);

  testing::RedisServer plain;
  Collector lone(plain.address());
  for (int i = 0; i < 3; ++i) {
    const Sample s = lone.Tick();
    EXPECT_FALSE(s.Has("redis.status.cluster_state"));
    EXPECT_FALSE(s.Has("redis.status.com_cluster_info.tput"));
  }
}

TEST(InfoCollector, RestartGivesOneEventAndOutageOnlyLogs) {
  testing::RedisServer server;
  // A restarted server must report a lower uptime than the one seen before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Uptime(server) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Collector collector(server.address());
  const Sample before = collector.Tick();
  const double up_before = before.Get("redis.status.uptime_in_seconds").Value;
  ASSERT_GE(up_before, 2);

  server.Kill();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    const Sample down = collector.Tick();
    EXPECT_EQ(down.GetNumMetrics(), 1);  // only the fault count
    EXPECT_TRUE(down.Has(kFaultCountName));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Said once, on the first failed tick, not on every tick of the outage.
  EXPECT_NE(log.find("Error retrieving Redis INFO row:"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to get redis connection from pool: "), std::string::npos) << log;
  EXPECT_TRUE(Drain(collector.events).empty()) << "an outage is not a restart";

  server.Start();
  ::testing::internal::CaptureStderr();
  const Sample after = collector.Tick();
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("Redis INFO read again after 3 failed ticks"),
      std::string::npos);
  const double up_after = after.Get("redis.status.uptime_in_seconds").Value;
  ASSERT_TRUE(after.Has("redis.status.uptime_in_seconds"));
  ASSERT_LT(up_after, up_before);
  (void)collector.Tick();

  const std::vector<api::Event> events = Drain(collector.events);
  ASSERT_EQ(events.size(), 1u);
  const api::Event& e = events[0];
  EXPECT_EQ(e.Type, "Redis Server Restart");
  EXPECT_EQ(e.Metric, "redis.status.uptime_in_seconds");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.Start, after.Timestamp);
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.Message, "uptime " + std::to_string(static_cast<int>(up_before)) + " -> " +
                           std::to_string(static_cast<int>(up_after)));
}

std::vector<std::string> Types(const std::vector<api::Event>& events) {
  std::vector<std::string> out;
  for (const api::Event& e : events) out.push_back(e.Type);
  return out;
}

// A replica of a real primary: the link is reported up; killing the primary gives
// one Link Down and nothing more while it stays down; promoting the replica gives
// one Role Change.
TEST(InfoCollector, ReplicaLinkDownAndPromotionGiveOneEventEach) {
  testing::RedisServer primary;
  testing::RedisServer replica(
      {.password = "", .extra_args = {"--replicaof", "127.0.0.1", std::to_string(primary.port())}});
  Collector collector(replica.address());
  const auto sync_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Sample s = collector.Tick();
  while (s.Get("redis.status.master_link_status").Value != 1 &&
         std::chrono::steady_clock::now() < sync_deadline) {
    s = collector.Tick();
  }
  ASSERT_EQ(s.Get("redis.status.master_link_status").Value, 1);
  EXPECT_EQ(s.Get("redis.status.role_master").Value, 0);
  EXPECT_TRUE(Drain(collector.events).empty());

  primary.Kill();
  const auto down_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<api::Event> events;
  while (events.empty() && std::chrono::steady_clock::now() < down_deadline) {
    (void)collector.Tick();
    events = Drain(collector.events);
  }
  ASSERT_EQ(Types(events), std::vector<std::string>{"Redis Replication Link Down"});
  EXPECT_EQ(events[0].Level, "error");
  EXPECT_EQ(events[0].Host, kHost);
  EXPECT_EQ(events[0].Message,
            "link to primary 127.0.0.1:" + std::to_string(primary.port()) + " down");
  for (int i = 0; i < 3; ++i) (void)collector.Tick();
  EXPECT_TRUE(Drain(collector.events).empty()) << "repeated while the link stays down";

  ASSERT_TRUE(Connect(replica)->Do("REPLICAOF", "NO", "ONE").ok());
  const Sample promoted = collector.Tick();
  EXPECT_EQ(promoted.Get("redis.status.role_master").Value, 1);
  (void)collector.Tick();
  events = Drain(collector.events);
  ASSERT_EQ(Types(events), std::vector<std::string>{"Redis Role Change"});
  EXPECT_EQ(events[0].Message, "role slave -> master");
}

// A cluster replica whose primary dies is promoted by the cluster itself: one role
// change, at most one link-down before it, no storm while the cluster converges.
TEST(InfoCollector, ClusterReplicaPromotedGivesOneRoleChange) {
  testing::ClusterRig cluster;
  const std::vector<std::size_t> primaries = cluster.Primaries();
  ASSERT_FALSE(primaries.empty());
  const std::size_t primary = primaries.front();
  const std::optional<std::size_t> replica = cluster.ReplicaOf(primary);
  ASSERT_TRUE(replica);
  Collector collector(cluster.node(*replica).address());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collector.Tick().Get("redis.status.role_master").Value, 0);
  EXPECT_TRUE(Drain(collector.events).empty());

  cluster.node(primary).Kill();
  std::vector<api::Event> events;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (collector.Tick().Get("redis.status.role_master").Value != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the replica was not promoted";
    for (api::Event& e : Drain(collector.events)) events.push_back(std::move(e));
  }
  for (int i = 0; i < 4; ++i) (void)collector.Tick();  // the cluster converging
  for (api::Event& e : Drain(collector.events)) events.push_back(std::move(e));
  const std::vector<std::string> types = Types(events);
  EXPECT_EQ(std::count(types.begin(), types.end(), "Redis Role Change"), 1)
      << ::testing::PrintToString(types);
  EXPECT_LE(std::count(types.begin(), types.end(), "Redis Replication Link Down"), 1)
      << ::testing::PrintToString(types);
  EXPECT_EQ(std::count(types.begin(), types.end(), "Redis Replication Link Up"), 0)
      << ::testing::PrintToString(types);
  for (const api::Event& e : events) {
    if (e.Type == "Redis Role Change") {
      EXPECT_EQ(e.Message, "role slave -> master");
    }
  }
}

// An ACL user without INFO: the collector switches INFO off with one warning and
// the reason in its task status, and reads it again after the retry once granted.
TEST(InfoCollector, RefusedByAclSwitchesOffUntilTheRetry) {
  testing::RedisServer server;
  ASSERT_TRUE(Connect(server)->Do("ACL", "SETUSER", "qm", "on", ">secret", "-@all", "+ping").ok());
  Collector collector(server.address(),
                      {.InfoFreq = 1, .HostID = kHost, .RefusedRetry = std::chrono::seconds(5)},
                      "qm", "secret");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collector.Tick().GetNumMetrics(), 1);
  const std::optional<api::AgentTaskStatus> off = services::TaskStatus("getStatus");
  ASSERT_TRUE(Connect(server)->Do("ACL", "SETUSER", "qm", "+info").ok());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(collector.Tick().GetNumMetrics(), 1);  // before the retry: still off
  }
  const Sample back = collector.Tick();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(off);
  EXPECT_EQ(off->Status, "Error");
  EXPECT_EQ(off->Event.rfind("INFO refused: NOPERM", 0), 0u) << off->Event;
  EXPECT_TRUE(back.Has("redis.status.uptime_in_seconds"));
  const size_t at = log.find("INFO refused: NOPERM");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("INFO refused", at + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("Error retrieving Redis INFO row"), std::string::npos) << log;
  EXPECT_EQ(services::TaskStatus("getStatus")->Status, "OK");
}

// The ACL line docs/running.md gives as the smallest that lets every collector work.
TEST(InfoCollector, DocumentedAclLineLetsEveryCollectorWork) {
  testing::RedisServer server;
  ASSERT_TRUE(Connect(server)
                  ->Do("ACL", "SETUSER", "qm", "on", ">secret", "-@all", "+info", "+ping",
                       "+config|get", "+client|setname", "+latency|latest", "+slowlog|get",
                       "+command|info", "+latency|histogram")
                  .ok());
  ::testing::internal::CaptureStderr();
  {
    Collector collector(server.address(), {.InfoFreq = 1, .HostID = kHost}, "qm", "secret");
    for (int i = 0; i < 2; ++i) {  // the second tick reads the way the version allows
      const Sample s = collector.Tick();
      EXPECT_TRUE(s.Has("redis.status.uptime_in_seconds"));
      EXPECT_TRUE(s.Has("redis.status.com_info.tput"));
    }
  }
  // The agent's own way of connecting: AUTH, then CLIENT SETNAME.
  const redis::ServerSpec spec{.Address = server.address(),
                               .User = "qm",
                               .Password = "secret",
                               .ClientName = "qm-redis-metrics"};
  redis::Pool pool({.Dial = [&] { return redis::Connect(spec, {}); }, .MaxIdle = 1});
  EXPECT_TRUE(pool.Get()->Do("PING").ok());
  services::TickChan ticks{0};
  Chan<VarSet> vars;
  Chan<api::Event> events(10);
  const std::atomic<bool> in_fault{true};
  VarsCollector vars_collector(pool, ticks, in_fault, {.VarsFreq = 1, .HostID = kHost},
                               {.Results = vars, .Events = events});
  std::jthread task([&](std::stop_token stop) { vars_collector.Run(stop); });
  ASSERT_TRUE(ticks.Send(system_clock::now()));
  const std::optional<VarSet> set = vars.Recv();
  task.request_stop();
  task.join();
  // The latency collector's reads, twice: the second read's window sample (the
  // first read's commands) its sync point.
  services::TickChan latency_ticks{0};
  Chan<Sample> latency_samples{1};
  const std::atomic<bool> takes_latency_stats{true};
  LatencyCollector latency(pool, latency_ticks, takes_latency_stats,
                           {.Period = std::chrono::seconds(1), .HostID = kHost},
                           {.Samples = latency_samples, .Events = events});
  std::jthread latency_task([&](std::stop_token stop) { latency.Run(stop); });
  ASSERT_TRUE(latency_ticks.Send(system_clock::now()));
  ASSERT_TRUE(latency_ticks.Send(system_clock::now() + std::chrono::seconds(2)));
  const std::optional<Sample> percentiles = latency_samples.Recv();
  latency_task.request_stop();
  latency_task.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->contains("maxmemory"));
  const Result<std::string> clients = redis::String(Connect(server)->Do("CLIENT", "LIST"));
  ASSERT_TRUE(clients);
  EXPECT_NE(clients->find("name=qm-redis-metrics"), std::string::npos) << *clients;
  ASSERT_TRUE(percentiles);
  EXPECT_TRUE(percentiles->Has("redis.status.latency_slowlog_get.p50_us"));
  EXPECT_EQ(services::TaskStatus("getLatency")->Status, "OK");
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// A server whose INFO fails while INFO commandstats works: one failure costs only
// its own report, and the connection stays in step for the next tick.
TEST(InfoCollector, FailedReportKeepsTheOtherAndTheConnection) {
  testing::ScriptedServer server([](testing::ScriptedServer::Peer& peer) {
    const std::string stats = "cmdstat_get:calls=7,usec=70,usec_per_call=10.00\r\n";
    const std::string reply =
        "-ERR busy\r\n$" + std::to_string(stats.size()) + "\r\n" + stats + "\r\n";
    for (;;) {
      std::string req = peer.ReadUntil("commandstats\r\n");
      if (req.find("commandstats") == std::string::npos) return;
      peer.Write(reply);
    }
  });
  Collector collector(server.address());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    const Sample s = collector.Tick();
    EXPECT_EQ(s.Get("redis.status.com_get.tput").Value, 7);
    EXPECT_FALSE(s.Has("redis.status.uptime_in_seconds"));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error retrieving Redis INFO row: ERR busy"), std::string::npos) << log;
  EXPECT_EQ(server.accepted(), 1);
}

std::string Bulk(const std::string& text) {
  return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// The front is fed what the stall signal makes of each poll; with the pile-up
// detector registered, a server that holds replies back 0.6 s, or answers BUSY
// (a script ran too long) and then late, holds up a large rate of commands: one
// fault, which ends at the second poll after the hold (the first one stands for
// the tick that queued up meanwhile) and lasts at least as long as the hold.
TEST(InfoCollector, FaultsOfTheFrontBecomeStallEvents) {
  enum Reply { kOk, kHeld, kBusy };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<double> fault_counts;  // the sample's fault count per poll
  };
  const Case cases[] = {
      // Both held polls are observations; the fault ends at the second after them.
      {"held replies", {kOk, kOk, kHeld, kHeld, kOk, kOk}, {0, 0, 0, 0, 0, 1}},
      // BUSY is no answer: the late reply is the one observation of the hold.
      {"BUSY, then a late reply", {kOk, kOk, kBusy, kBusy, kOk, kOk, kOk}, {0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> next{0};
    testing::ScriptedServer server([&](testing::ScriptedServer::Peer& peer) {
      while (peer.ReadUntil("commandstats\r\n").find("commandstats") != std::string::npos &&
             next < c.replies.size()) {
        const size_t i = next++;
        if (c.replies[i] != kOk) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (c.replies[i] == kBusy) {
          peer.Write(
              "-BUSY Redis is busy running a script.\r\n"
              "-BUSY Redis is busy running a script.\r\n");
          continue;
        }
        const std::string info = "uptime_in_seconds:100\r\ntotal_commands_processed:" +
                                 std::to_string(1000000 * (i + 1)) + "\r\n";
        peer.Write(Bulk(info) + Bulk("# Commandstats\r\n"));
      }
    });
    Collector collector(server.address(),
                        {.InfoFreq = 1, .HostID = kHost, .FaultDetectors = {"pile-up"}});
    ::testing::internal::CaptureStderr();
    std::vector<double> fault_counts;
    for (size_t i = 0; i < c.replies.size(); ++i) {
      fault_counts.push_back(collector.Tick().Get(kFaultCountName).Value);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fault_counts, c.fault_counts) << log;
    EXPECT_NE(log.find("fault in progress"), std::string::npos) << log;
    // Nobody took the begun fault at once: dropped with a warning.
    EXPECT_NE(log.find("unable to send fault event to tracker"), std::string::npos) << log;
    EXPECT_NE(collector.pause.Since(), system_clock::time_point());
    const std::vector<api::Event> events = Drain(collector.events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "Redis Server Stall");
    EXPECT_EQ(events[0].Category, "pile-up");
    EXPECT_EQ(events[0].Metric, "redis.status.total_commands_processed");
    EXPECT_EQ(events[0].Level, "warn");
    EXPECT_EQ(events[0].Host, kHost);
    EXPECT_GE(events[0].Duration, 1.2);
    EXPECT_EQ(events[0].Message, fmt::format("Redis Server Stall - Duration {:f}, Severity {:f}",
                                             events[0].Duration, events[0].Score));
  }
}

// The "stall" detector reads the command counter's rate on the tick clock and the
// server's instantaneous_ops_per_sec; the "hold" detector reads how long the
// server held the poll. A steady server whose counter then falls short while its
// ops per second triple, answering at once, is a stall to the first only.
TEST(InfoCollector, EachDetectorIsFedItsOwnSignal) {
  constexpr int kSteady = 400;
  struct Case {
    std::vector<std::string> detectors;
    std::vector<std::string> categories;
  };
  const Case cases[] = {
      {{"stall"}, {"stall"}},
      {{"hold"}, {}},
      {{"hold", "stall"}, {"stall"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.detectors));
    std::atomic<int> polled{0};
    testing::ScriptedServer server([&](testing::ScriptedServer::Peer& peer) {
      double commands = 0;
      while (peer.ReadUntil("commandstats\r\n").find("commandstats") != std::string::npos) {
        const int i = polled++;
        const bool stalled = i == kSteady;
        // A little spread, so that the models learn both sides of the rate.
        const int spread = i % 7 - 3;
        commands += stalled ? 100 : 1000 + 20 * spread;
        const std::string ops = std::to_string(stalled ? 60 : 20 + spread);
        const std::string info = "uptime_in_seconds:100\r\ntotal_commands_processed:" +
                                 std::to_string(static_cast<long>(commands)) +
                                 "\r\ninstantaneous_ops_per_sec:" + ops + "\r\n";
        peer.Write(Bulk(info) + Bulk("# Commandstats\r\n"));
      }
    });
    Collector collector(server.address(),
                        {.InfoFreq = 1, .HostID = kHost, .FaultDetectors = c.detectors});
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kSteady + 3; ++i) collector.Tick();
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> categories;
    for (const api::Event& e : Drain(collector.events)) {
      categories.push_back(e.Category);
      EXPECT_EQ(e.Duration, 1);  // one poll
      EXPECT_GE(e.Score, 5);
    }
    EXPECT_EQ(categories, c.categories) << log;
  }
}

TEST(InfoCollector, DisabledReturnsAtOnce) {
  Chan<Sample> samples(1);
  Chan<api::Event> events(1), faults;
  services::TickChan ticks(1);
  redis::Pool pool({});
  telemetry::StaleSamplePause pause;
  InfoCollector collector(pool, ticks, pause, {.InfoFreq = 0},
                          {.Samples = samples, .Events = events, .RecordedFaults = faults});
  ::testing::internal::CaptureStderr();
  collector.Run({});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("show status sampling is disabled"),
            std::string::npos);
}

TEST(InfoCollector, StopsWhileTheSampleQueueIsFull) {
  testing::RedisServer server;
  Chan<Sample> samples(1);
  Chan<api::Event> events(1), faults;
  services::TickChan ticks;
  redis::Pool pool({.Dial = [&] { return redis::Dial("tcp", server.address()); }});
  telemetry::StaleSamplePause pause;
  InfoCollector collector(pool, ticks, pause, {},
                          {.Samples = samples, .Events = events, .RecordedFaults = faults});
  std::jthread task([&](std::stop_token stop) { collector.Run(stop); });
  const auto t = system_clock::now();
  ASSERT_TRUE(ticks.Send(t));
  ASSERT_TRUE(ticks.Send(t + std::chrono::seconds(1)));  // the first sample fills the queue
  task.request_stop();
  task.join();  // would hang if the task waited on the full queue regardless
  EXPECT_EQ(samples.size(), 1u);
}

// A fragmented server (filled, then every other key deleted, active
// defragmentation off) gives exactly one fragmentation verdict over several seconds
// of ticks, with the new memory fields in the samples; the peak verdict comes
// with it, as the server's own doctor says of such a server.
TEST(InfoCollector, FragmentedServerGivesOneFragmentationVerdict) {
  testing::RedisServer server(
      {.extra_args = {"--enable-debug-command", "local", "--activedefrag", "no"}});
  Collector collector(server.address());
  const Sample empty = collector.Tick();
  for (const char* name :
       {"redis.status.used_memory_overhead", "redis.status.mem_clients_normal",
        "redis.status.allocator_frag_ratio", "redis.status.rss_overhead_ratio",
        "redis.status.mem_total_replication_buffers", "redis.status.used_memory_scripts"}) {
    EXPECT_TRUE(empty.Has(name)) << name;
  }
  redis::ConnPtr conn = Connect(server);
  ASSERT_FALSE(conn->Do("DEBUG", "POPULATE", "200000", "key", "100").err);
  ASSERT_FALSE(conn->Do("EVAL",
                        "for i = 0, tonumber(ARGV[1]) - 1, 2 do redis.call('del', 'key:' .. i) end",
                        "0", "200000")
                   .err);
  // The server refreshes its fragmentation figures in its cron, a few times a second.
  std::vector<api::Event> events;
  int ticks_after = -1;
  for (int i = 0; i < 40 && ticks_after < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    (void)collector.Tick();
    for (api::Event& e : Drain(collector.events)) events.push_back(std::move(e));
    if (ticks_after >= 0 || !events.empty()) ++ticks_after;
  }
  ASSERT_GE(ticks_after, 12) << "no verdict";
  std::vector<std::string> fragmentation;
  for (const api::Event& e : events) {
    if (e.Type == "Redis Memory Fragmentation High") fragmentation.push_back(e.Message);
  }
  ASSERT_EQ(fragmentation.size(), 1u) << ::testing::PrintToString(Types(events));
  std::printf("%s\n", fragmentation[0].c_str());
  EXPECT_TRUE(std::regex_search(fragmentation[0], std::regex(R"(^fragmentation \d+\.\d\d )")))
      << fragmentation[0];
  const std::vector<std::string> types = Types(events);
  EXPECT_EQ(std::count(types.begin(), types.end(), "Redis Memory Peak Far Above Usage"), 1);
}

}  // namespace
}  // namespace qm::collect
