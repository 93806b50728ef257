// ServerEvents on sequences of server states: which reads give which events.
#include "collect/server_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::collect {
namespace {

using Clock = ServerEvents::Clock;

// A server in good order: every status is ok and nothing has been evicted, so a case spells out
// just the field it is about. Two calls without arguments give equal states, and an equal uptime
// must not count as a restart; a lower uptime or another run_id does.
ServerState Primary(std::string run_id = "a", std::int64_t uptime = 100) {
  ServerState s;
  s.run_id = std::move(run_id);
  s.uptime_in_seconds = uptime;
  s.role = "master";
  s.rdb_last_bgsave_ok = true;
  s.aof_last_write_ok = true;
  s.aof_last_bgrewrite_ok = true;
  s.evicted_keys = 0;
  return s;
}

// Keeps the run_id and uptime of Primary(), so a step between the two is a role change and not a
// restart as well.
ServerState Replica(std::optional<bool> link_up) {
  ServerState s = Primary();
  s.role = "slave";
  s.master_host = "10.0.0.1";
  s.master_port = 6379;
  s.master_link_up = link_up;
  return s;
}

// Takes the state by value, so `change` edits a copy and the result can stand directly in a list
// of reads.
template <typename F>
ServerState With(ServerState s, F change) {
  change(s);
  return s;
}

// "type: message" of every event of every read after the first, and the log lines
// as "log: line".
std::vector<std::string> Replay(const std::vector<ServerState>& reads) {
  // One object sees the whole sequence because it compares each read with what it kept from
  // earlier ones; a new one per call keeps the cases independent.
  ServerEvents events;
  std::vector<std::string> out;
  // The clock moves one second per read, outage reads included, so durations can be counted from
  // the list: a link down at the second read and up at the fifth was down 3s.
  Clock::time_point now{};
  for (const ServerState& s : reads) {
    const ServerEvents::Changes c = events.Next(s, now);
    for (const api::Event& e : c.events) {
      out.push_back(e.Type + ": " + e.Message);
      EXPECT_FALSE(e.Level.empty());
      // rfind with position 0 matches at the start only, which makes this a prefix test.
      EXPECT_EQ(e.Metric.rfind("redis.status.", 0), 0u) << e.Metric;
    }
    // Log lines follow the events of the same read, so `want` has to list them in that order.
    for (const std::string& line : c.log_lines) out.push_back("log: " + line);
    now += std::chrono::seconds(1);
  }
  return out;
}

TEST(ServerEvents, ChangesBetweenReads) {
  const ServerState empty;
  struct Case {
    const char* name;
    std::vector<ServerState> reads;
    std::vector<std::string> want;
  };
  // In the evictions case 0 -> 5 starts a run, 5 -> 9 continues it, 9 -> 9 ends it, and 9 -> 12
  // starts another. "new run_id" is expected only where the uptime alone would not show the
  // restart.
  const Case cases[] = {
      {"nothing changed", {Primary(), Primary("a", 101)}, {}},
      {"first read is only the baseline", {Replica(false)}, {}},
      {"uptime went back",
       {Primary("a", 100), Primary("b", 3)},
       {"Redis Server Restart: uptime 100 -> 3"}},
      {"run_id changed with a higher uptime",
       {Primary("a", 5), Primary("b", 40)},
       {"Redis Server Restart: uptime 5 -> 40, new run_id"}},
      {"outage reads are skipped",
       {Primary("a", 5), empty, empty, Primary("b", 40)},
       {"Redis Server Restart: uptime 5 -> 40, new run_id"}},
      {"failover to primary",
       {Replica(true), Primary()},
       {"Redis Role Change: role slave -> master"}},
      {"REPLICAOF host port",
       {Primary(), Replica(false)},
       {"Redis Role Change: role master -> slave, primary 10.0.0.1:6379"}},
      {"link down once, up once with the time it was down",
       {Replica(true), Replica(false), Replica(false), Replica(false), Replica(true),
        Replica(true)},
       {"Redis Replication Link Down: link to primary 10.0.0.1:6379 down",
        "Redis Replication Link Up: link to primary 10.0.0.1:6379 up after 3s"}},
      {"link down when the agent started gives no up", {Replica(false), Replica(true)}, {}},
      {"promotion while the link is down ends it quietly",
       {Replica(true), Replica(false), Primary()},
       {"Redis Replication Link Down: link to primary 10.0.0.1:6379 down",
        "Redis Role Change: role slave -> master"}},
      {"save fails, then works again",
       {Primary(), With(Primary(), [](auto& s) { s.rdb_last_bgsave_ok = false; }),
        With(Primary(), [](auto& s) { s.rdb_last_bgsave_ok = false; }), Primary()},
       {"Redis Persistence Failure: rdb_last_bgsave_status ok -> err",
        "log: rdb_last_bgsave_status ok again"}},
      {"AOF write fails",
       {Primary(), With(Primary(), [](auto& s) { s.aof_last_write_ok = false; })},
       {"Redis Persistence Failure: aof_last_write_status ok -> err"}},
      {"status not sent is no failure",
       {Primary(), With(Primary(), [](auto& s) { s.aof_last_bgrewrite_ok.reset(); })},
       {}},
      {"evictions start once, again after a quiet read",
       {Primary(), With(Primary(), [](auto& s) { s.evicted_keys = 5; }),
        With(Primary(), [](auto& s) { s.evicted_keys = 9; }),
        With(Primary(), [](auto& s) { s.evicted_keys = 9; }),
        With(Primary(), [](auto& s) { s.evicted_keys = 12; })},
       {"Redis Evictions Started: evicted_keys 0 -> 5",
        "Redis Evictions Started: evicted_keys 9 -> 12"}},
      {"counter reset by a restart is no eviction",
       {With(Primary("a", 100), [](auto& s) { s.evicted_keys = 50; }), Primary("b", 1)},
       {"Redis Server Restart: uptime 100 -> 1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Replay(c.reads), c.want) << c.name;
  }
}

TEST(ServerEvents, OutsideTextIsEscaped) {
  ServerState bad = Replica(true);
  // The newline would start a line of its own if the host reached the message as it is; the role
  // change from Primary() is the event that carries it.
  bad.master_host = "h\n[FATAL] x";
  const std::vector<std::string> got = Replay({Primary(), bad});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find('\n'), std::string::npos) << got[0];
}

}  // namespace
}  // namespace qm::collect
