// End-to-end scenarios: the built agent against a real redis-server with a
// password, the API stand-in, a UDP socket as the aggregator. One table; each row
// is its own CTest test, so the scenarios run in parallel. Waits are for events
// (a request, a line, a datagram) with generous limits, never for fixed times.
//
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// sanitizers; the pragma must come before the header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/rig.h"
#include "redis/conn.h"
#include "support/child_process.h"
#include "telemetry/aggr_wire.h"
#include "telemetry/ts.h"

namespace qm::e2e {
namespace {

const std::string kAgentPath = "/agents/qm-redis-metrics";

bool HasText(const Json& j, std::string_view text) {
  return j.dump().find(text) != std::string::npos;
}

// The request that created an event of `type`.
std::function<bool(const Json&)> EventOf(std::string type) {
  return [type = std::move(type)](const Json& r) {
    return StandinApi::Is("POST", "/v2/events")(r) && r.contains("body") &&
           r["body"].value("type", "") == type;
  };
}

// Start-up: the configuration is fetched and reported (the token masked, nowhere
// in clear), the first check-in and the start-up event reach the API, and the
// start-up line names the version, host, aggregator and API.
void StartUp(Rig& rig) {
  Process& agent = rig.StartAgent();
  ASSERT_TRUE(rig.api().WaitFor("GET", kAgentPath + "/config"));
  auto report = rig.api().WaitFor("PUT", kAgentPath + "/config/current");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["body"]["host-id"], "7");
  EXPECT_EQ((*report)["body"]["api-uri"], rig.api().uri());
  EXPECT_FALSE(HasText(*report, kToken)) << report->dump();
  auto creds = rig.api().WaitFor("GET", "/v2/hosts/7/credentials");
  ASSERT_TRUE(creds);
  EXPECT_EQ((*creds)["query"], "type=redis");
  auto checkin = rig.api().WaitFor("POST", kAgentPath + "/checkin");
  ASSERT_TRUE(checkin);
  EXPECT_EQ((*checkin)["body"]["version"], "1.6.702");
  auto startup = rig.api().WaitFor(EventOf("Agent Startup"));
  ASSERT_TRUE(startup);
  EXPECT_EQ((*startup)["body"]["message"], "qm-redis-metrics starting version 1.6.702");
  EXPECT_TRUE(agent.WaitForText(
      Stream::kErr, "qm-redis-metrics version 1.6.702 on host 7 starting (binding ), sending to " +
                        rig.aggregator().address() + " and " + rig.api().uri()));
  for (const Json& r : rig.api().Requests()) {
    EXPECT_FALSE(HasText(r, kToken)) << r.dump();
    EXPECT_EQ(r["status"], 200) << r.dump();
  }
  // Every thread under the batch policy the agent took before it started one (this
  // test runs under the normal policy, which the agent leaves).
  ASSERT_EQ(sched_getscheduler(0), SCHED_OTHER);
  int threads = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    EXPECT_EQ(sched_getscheduler(tid), SCHED_BATCH) << "thread " << tid;
    ++threads;
  }
  EXPECT_GT(threads, 10);
}

// The answers to what the agent sends are read and dropped however long they are:
// the service created the event, so a 2 MiB answer is a success.
void LongAnswersToWrites(Rig& rig) {
  rig.api().SetFault("pad 2097152");
  Process& agent = rig.StartAgent();
  ASSERT_TRUE(rig.api().WaitFor(EventOf("Agent Startup")));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "sent agent startup event to API"));
  ASSERT_TRUE(rig.api().WaitFor("POST", kAgentPath + "/checkin"));
  ASSERT_TRUE(rig.api().WaitFor("PUT", kAgentPath + "/config/current"));
  EXPECT_EQ(agent.CountLines(Stream::kErr, "could not send"), 0u);
  EXPECT_EQ(agent.CountLines(Stream::kErr, "response body exceeds"), 0u);
}

// Options the API serves fill only what no local source set.
void ConfigurationFromTheApi(Rig& rig) {
  rig.StartAgent({"-sample-rate-limit", "30"});
  auto report = rig.api().WaitFor("PUT", kAgentPath + "/config/current");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["body"]["event-resend-period"], "2h0m0s");
  EXPECT_EQ((*report)["body"]["sample-rate-limit"], "30");
}

// Reads datagrams until `done` holds for the values seen so far.
std::vector<telemetry::Observation> ReadTelemetry(
    Rig& rig, const std::function<bool(const std::vector<telemetry::Observation>&)>& done,
    std::vector<std::string>* datagrams = nullptr) {
  std::vector<telemetry::Observation> seen;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
    auto d = rig.aggregator().Receive(5s);
    if (!d) continue;
    if (datagrams) datagrams->push_back(*d);
    auto obs = telemetry::ParseDatagram(*d, telemetry::Now());
    EXPECT_TRUE(obs) << obs.error().message();
    if (obs) seen.insert(seen.end(), obs->begin(), obs->end());
  }
  return seen;
}

bool Has(const std::vector<telemetry::Observation>& seen, std::string_view name) {
  return std::any_of(seen.begin(), seen.end(), [&](const auto& o) { return o.Name == name; });
}

// Telemetry in the text protocol: names, type codes and the host, datagrams of at
// most 511 bytes plus one whole line, lines never split.
void TelemetryText(Rig& rig) {
  rig.StartAgent();
  std::vector<std::string> datagrams;
  const std::map<std::string, char> expected = {
      {"agents.qm_redis_metrics.dropped_ticks", 'c'},
      {"redis.status.uptime_in_seconds", 'd'},
      {"redis.status.connected_clients", 'g'},
      {"redis.status.total_commands_processed", 'd'},
      {"redis.status.quillmark_faults", 'c'},
  };
  auto seen = ReadTelemetry(
      rig,
      [&](const auto& s) {
        return std::all_of(expected.begin(), expected.end(),
                           [&](const auto& e) { return Has(s, e.first); });
      },
      &datagrams);
  for (const auto& [name, type] : expected) EXPECT_TRUE(Has(seen, name)) << name;
  for (const auto& o : seen) {
    EXPECT_EQ(o.Host, kHostId) << o.Name;
    if (auto e = expected.find(o.Name); e != expected.end()) {
      EXPECT_EQ(o.Type, e->second) << o.Name;
    }
  }
  // A whole INFO sample does not fit one datagram.
  EXPECT_TRUE(std::any_of(datagrams.begin(), datagrams.end(),
                          [](const std::string& d) { return d.size() >= 512; }));
  const std::regex line(R"(7 [a-z0-9_.]+ -?[0-9.]+(us)? [cdgt])");
  for (const std::string& d : datagrams) {
    std::size_t last_start = 0;
    for (std::size_t from = 0; from < d.size();) {
      std::size_t nl = d.find('\n', from);
      if (nl == std::string::npos) nl = d.size();
      EXPECT_TRUE(std::regex_match(d.substr(from, nl - from), line)) << d.substr(from, nl - from);
      last_start = from;
      from = nl + 1;
    }
    // A datagram is sent once it holds 512 bytes: the line that reaches the
    // mark is its last, and may start on the mark itself (511 bytes + "\n").
    EXPECT_LE(last_start, 512u) << "a line starts after the 512-byte mark";
  }
}

// The binary protocol: record streams of observations with host and time.
void TelemetryBinary(Rig& rig) {
  rig.StartAgent({"-aggr-bin-proto", "-sample-batch-size", "10"});
  auto seen = ReadTelemetry(rig, [](const auto& s) {
    return Has(s, "agents.qm_redis_metrics.dropped_ticks") &&
           Has(s, "redis.status.uptime_in_seconds");
  });
  ASSERT_TRUE(Has(seen, "agents.qm_redis_metrics.dropped_ticks"));
  ASSERT_TRUE(Has(seen, "redis.status.uptime_in_seconds"));
  for (const auto& o : seen) {
    EXPECT_EQ(o.Host, kHostId);
    EXPECT_GT(static_cast<std::uint32_t>(o.Timestamp), 1'600'000'000u);
  }
}

// One instance per name and host: a second one is refused with status 1, a
// supervisor's child takes no lock, and SIGTERM ends the agent with status 0.
void SecondInstanceAndSigterm(Rig& rig) {
  Process& first = rig.StartAgent();
  ASSERT_TRUE(first.WaitForText(Stream::kErr, "checkin OK"));
  Process& second = rig.StartAgent();
  auto refused = second.Wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 1);
  EXPECT_TRUE(second.WaitForText(Stream::kErr, "another instance appears to be running", 1s));

  Process& child = rig.StartAgent({}, {"__QM_SUPERVISOR=1"});
  EXPECT_TRUE(child.WaitForText(Stream::kErr, "checkin OK"));
  child.Signal(SIGINT);
  auto childEnd = child.Wait();
  ASSERT_TRUE(childEnd);
  EXPECT_EQ(childEnd->code, 0);

  first.Signal(SIGTERM);
  auto ended = first.Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(ended->signal, 0);
  EXPECT_TRUE(
      first.WaitForText(Stream::kErr, "qm-redis-metrics version 1.6.702 exiting on SIGTERM", 1s));
}

// Start-up steps that end the process: the fatal line and status 1.
void StartUpRefusals(Rig& rig) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-log-type", "journal"}, "[FATAL] pid["},
      {{"-log-type", "journal"}, "illegal value for --log-type:journal"},
      {{"-proxy-uri", "ftp://proxy.example:21"}, "bad proxy: unknown scheme ftp"},
  };
  for (const Case& c : cases) {
    Process& agent = rig.StartAgent(c.args);
    auto end = agent.Wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 1) << c.line;
    EXPECT_TRUE(agent.WaitForText(Stream::kErr, c.line, 1s)) << c.line;
  }
}

// Lock errors other than a lock held by another process: each is printed as it
// is, on standard error, with status 1, and never taken for a second instance.
void LockRefusals(Rig& rig) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;  // `dir` is absent on entry
    std::string line;                                     // "<dir>": the lock directory
  };
  const std::string base = "/qm-redis-metrics_7";
  const Case cases[] = {
      {"open to every user",
       [](const std::string& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::all);
       },
       "unsafe locking directory (<dir>): writable by every user"},
      {"a FIFO at the lock file's name",
       [&](const std::string& dir) {
         fs::create_directory(dir);
         ASSERT_EQ(::mkfifo((dir + base).c_str(), 0600), 0);
       },
       "open <dir>" + base + ": not a regular file"},
      {"a directory at the lock file's name",
       [&](const std::string& dir) { fs::create_directories(dir + base); },
       "open <dir>" + base + ": Is a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = rig.dir().file("locks-" + std::to_string(++n));
    c.prepare(dir);
    std::string line = c.line;
    line.replace(line.find("<dir>"), 5, dir);
    Process& agent = rig.StartAgent({"-lock-dir", dir});
    auto end = agent.Wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 1);
    EXPECT_TRUE(agent.WaitForLine(
        Stream::kErr, [&](std::string_view l) { return l == line; }, 1s))
        << line;
    EXPECT_EQ(agent.CountLines(Stream::kErr, "another instance"), 0u);
  }
}

// The log file: "<agent>_<host>.log" in log-dir, mode 0640, lines of local date and
// time, level, pid and message.
void LogFile(Rig& rig) {
  Process& agent = rig.StartAgent({"-log-type", "file"});
  ASSERT_TRUE(rig.api().WaitFor(EventOf("Agent Startup")));
  ASSERT_TRUE(rig.api().WaitFor("POST", kAgentPath + "/checkin"));
  const std::string path = rig.LogDir() + "/qm-redis-metrics_7.log";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The first check-in's outcome is logged before the start-up event is sent.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::regex format(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(INFO|WARN|ERROR|DEBUG)\] pid\[)" +
                          std::to_string(agent.pid()) + R"(\] .+)");
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, format)) << l;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("] qm-redis-metrics version 1.6.702 on host 7 starting") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("] checkin OK"); }));
}

// -profiling=cpu/5s uploads the profiler's bytes every five seconds.
void Profiling(Rig& rig) {
  Process& agent = rig.StartAgent({"-profiling", "cpu/5s"});
  auto upload = rig.api().WaitFor("POST", kAgentPath + "/profiles/cpu");
  ASSERT_TRUE(upload);
  // A gperftools CPU profile starts with the 64-bit words 0 and 3.
  EXPECT_EQ((*upload)["body"].get<std::string>().rfind("AAAAAAAAAAADAAAA", 0), 0u);
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "will send cpu profile every 5s", 1s));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "sent profile OK"));
}

// No credentials from the API: an event says so, and the agent tries the default
// localhost:6379 meanwhile (no test relies on what listens there).
void NoCredentials(Rig& rig) {
  Process& agent = rig.StartAgent();
  auto event = rig.api().WaitFor(EventOf("Redis Connection Error"));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["body"]["message"],
            "Did not find any credentials for connecting to the database.");
  EXPECT_EQ((*event)["body"]["level"], "warn");
  EXPECT_TRUE(agent.WaitForText(Stream::kErr,
                                "can't get Redis credentials: HTTP Status Code: 404 Not Found"));
}

// Redis starting late: check-ins and the start-up event flow before it is up, and
// repeated connection failures make one "Redis Connection Error" event (throttled
// to one per resend period), not one per attempt.
void RedisStartingLate(Rig& rig) {
  const auto started = std::chrono::steady_clock::now();
  Process& agent = rig.StartAgent();
  ASSERT_TRUE(rig.api().WaitFor(EventOf("Agent Startup")));
  ASSERT_TRUE(rig.api().WaitFor("POST", kAgentPath + "/checkin"));
  ASSERT_TRUE(agent.WaitForText(
      Stream::kErr,
      "connection to 127.0.0.1:" + std::to_string(rig.redis().port()) + " failed with "));
  // One line per connection cycle: each raised its event.
  const std::string cycle = "will try variations to find usable connection parameters";
  auto event = rig.api().WaitFor(EventOf("Redis Connection Error"));
  ASSERT_TRUE(event);
  EXPECT_NE((*event)["body"]["message"].get<std::string>().find("refused"), std::string::npos)
      << event->dump();
  ASSERT_TRUE(agent.WaitForCount(Stream::kErr, cycle, 3));
  EXPECT_EQ(rig.api().Count(EventOf("Redis Connection Error")), 1u);
  // 40 s in, between the cycles at 30 and 60 s: the quiet dials every few seconds
  // find the server, and the cycles kept their pace (0, 2, 6, 14, 30 s).
  std::this_thread::sleep_until(started + 40s);
  rig.redis().Start();
  const auto up = std::chrono::steady_clock::now();
  auto seen =
      ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.uptime_in_seconds"); });
  const auto after = std::chrono::steady_clock::now() - up;
  EXPECT_TRUE(Has(seen, "redis.status.uptime_in_seconds"));
  EXPECT_LT(after, 10s);
  std::printf("telemetry %.1f s after the server came up\n",
              std::chrono::duration<double>(after).count());
  EXPECT_LE(agent.CountLines(Stream::kErr, cycle), 5u);
}

// The server's rejected_connections, asked on `c`.
std::int64_t RejectedConnections(redis::Conn& c) {
  const redis::Response r = c.Do("INFO", "stats");
  const std::string info = r.reply.is_bulk() ? std::string(r.reply.str()) : "";
  const std::string key = "rejected_connections:";
  const std::size_t at = info.find(key);
  return at == std::string::npos ? -1 : std::stoll(info.substr(at + key.size()));
}

// A server at maxclients (2, no password) holding two idle clients: the dial fails
// with the server's own refusal, in the log and the event. Once a slot frees,
// telemetry comes within 10 s and every read runs on the agent's one connection
// (nothing more is refused). When that connection is lost and its slot taken, the
// check-in shows every read as one that could not run, and why.
void FullServer(Rig& rig) {
  const std::string address = rig.redis().address();
  std::vector<redis::ConnPtr> idle;  // once the start-up probe has left its slot
  for (int tries = 0; idle.size() < 2 && tries < 100; ++tries) {
    auto c = redis::Dial("tcp", address);
    ASSERT_TRUE(c);
    if ((*c)->Do("PING").ok()) {
      idle.push_back(std::move(*c));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_EQ(idle.size(), 2u);
  Process& agent = rig.StartAgent({"-vars-freq", "1"});
  const std::string refusal = "ERR max number of clients reached";
  auto line = agent.WaitForText(Stream::kErr,
                                "connection to " + address + " failed with RedisError: " + refusal);
  ASSERT_TRUE(line);
  std::printf("%s\n", line->c_str());
  auto event = rig.api().WaitFor(EventOf("Redis Connection Error"));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["body"]["message"], refusal);
  std::printf("%s\n", (*event)["body"].dump().c_str());

  idle.pop_back();  // a slot frees
  const auto freed = std::chrono::steady_clock::now();
  auto seen =
      ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.uptime_in_seconds"); });
  const auto after = std::chrono::steady_clock::now() - freed;
  ASSERT_TRUE(Has(seen, "redis.status.uptime_in_seconds"));
  EXPECT_LT(after, 10s);
  std::printf("telemetry %.1f s after a slot freed\n",
              std::chrono::duration<double>(after).count());

  // The agent in the one free slot: the variables and the latency reads share it.
  ASSERT_TRUE(rig.api().WaitFor("PUT", "/v2/hosts/7/variables"));
  const std::int64_t rejected = RejectedConnections(*idle[0]);
  auto latency =
      ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.latency_info.p50_us"); });
  EXPECT_TRUE(Has(latency, "redis.status.latency_info.p50_us"));
  std::this_thread::sleep_for(12s);  // another latency read, a dozen variables reads
  EXPECT_EQ(RejectedConnections(*idle[0]), rejected);
  std::printf("rejected_connections %lld, still %lld 12 s later\n",
              static_cast<long long>(rejected),
              static_cast<long long>(RejectedConnections(*idle[0])));
  EXPECT_EQ(agent.CountLines(Stream::kErr, "Unable to get redis connection"), 0u);

  // The agent's connection dies and an idle client takes its slot at once (should
  // the agent win the race for it, once more).
  redis::ConnPtr taker;
  for (int i = 0; i < 5 && !taker; ++i) {
    ASSERT_TRUE(idle[0]->Do("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes").ok());
    auto c = redis::Dial("tcp", address);
    ASSERT_TRUE(c);
    if ((*c)->Do("PING").ok()) taker = std::move(*c);
  }
  ASSERT_TRUE(taker);
  auto cannotRun = [](const Json& r) {
    if (!StandinApi::Is("POST", kAgentPath + "/checkin")(r)) return false;
    int failed = 0;
    for (const Json& t : r["body"]["tasks"]) {
      const std::string event = t["event"];
      for (const char* task : {"getStatus", "getLatency", "getVariables"}) {
        if (t["name"] == task && t["status"] == "Error" &&
            event.find("could not run: ERR max number of clients reached") != std::string::npos) {
          ++failed;
        }
      }
    }
    return failed == 3;
  };
  auto checkin = rig.api().WaitFor(cannotRun, 150s);
  ASSERT_TRUE(checkin);
  std::printf("%s\n", (*checkin)["body"].dump().c_str());
  EXPECT_TRUE(agent.WaitForText(
      Stream::kErr, "Unable to get redis connection from pool for CONFIG GET: " + refusal));
}

// Runs redis-cli against the rig's server.
void RedisCli(Rig& rig, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"-p", std::to_string(rig.redis().port())};
  args.insert(args.end(), command.begin(), command.end());
  auto r = testing::RunBinary("/usr/bin/redis-cli", args,
                              {.env = {std::string("REDISCLI_AUTH=") + kRedisPassword}});
  ASSERT_TRUE(r.Exited(0)) << r.err;
}

// A configuration change on the server: one event naming the setting with its old
// and new value, and the whole set uploaded again.
void ConfigurationChange(Rig& rig) {
  rig.StartAgent({"-vars-freq", "1"});
  // The first set goes up at once, its password masked.
  auto first = rig.api().WaitFor("PUT", "/v2/hosts/7/variables");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["body"]["requirepass"], "********");
  EXPECT_EQ((*first)["body"]["port"], std::to_string(rig.redis().port()));
  RedisCli(rig, {"config", "set", "maxmemory-policy", "allkeys-lru"});
  auto event = rig.api().WaitFor(EventOf("Redis Configuration Change"));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["body"]["metric"], "maxmemory-policy");
  EXPECT_EQ((*event)["body"]["message"], "maxmemory-policy: 'noeviction' -> 'allkeys-lru'");
  EXPECT_EQ((*event)["body"]["level"], "info");
  auto upload = rig.api().WaitFor([](const Json& r) {
    return StandinApi::Is("PUT", "/v2/hosts/7/variables")(r) &&
           r["body"].value("maxmemory-policy", "") == "allkeys-lru";
  });
  EXPECT_TRUE(upload);
  EXPECT_FALSE((*upload)["body"].contains("slaveof"));

  // Redis lists the primary under two names; one change is one event.
  const int primary = testing::FreeLoopbackPort();
  RedisCli(rig, {"replicaof", "127.0.0.1", std::to_string(primary)});
  auto replicaof = rig.api().WaitFor([](const Json& r) {
    return EventOf("Redis Configuration Change")(r) && r["body"]["metric"] == "replicaof";
  });
  ASSERT_TRUE(replicaof);
  EXPECT_EQ((*replicaof)["body"]["message"],
            "replicaof: '' -> '127.0.0.1 " + std::to_string(primary) + "'");
  std::printf("%s\n", replicaof->dump().c_str());
  auto changed = rig.api().WaitFor([](const Json& r) {
    return StandinApi::Is("PUT", "/v2/hosts/7/variables")(r) &&
           r["body"].value("replicaof", "") != "";
  });
  ASSERT_TRUE(changed);
  EXPECT_FALSE((*changed)["body"].contains("slaveof"));
  RedisCli(rig, {"replicaof", "no", "one"});
  ASSERT_TRUE(rig.api().WaitFor([](const Json& r) {
    return EventOf("Redis Configuration Change")(r) &&
           r["body"]["message"].get<std::string>().ends_with("' -> ''");
  }));
  EXPECT_EQ(rig.api().Count([](const Json& r) {
    return EventOf("Redis Configuration Change")(r) && r["body"]["metric"] != "maxmemory-policy";
  }),
            2u);  // replicaof there and back, no slaveof
  for (const Json& r : rig.api().Requests()) {
    if (r["path"].get<std::string>().ends_with("/credentials")) continue;  // served, not sent
    EXPECT_FALSE(HasText(r, kRedisPassword)) << r.dump();
  }
}

// A Redis restart: the uptime going back raises "Redis Server Restart", and the
// collector goes on with the restarted server.
void RedisRestart(Rig& rig) {
  rig.StartAgent();
  auto up = ReadTelemetry(rig, [](const auto& s) {
    return std::any_of(s.begin(), s.end(), [](const auto& o) {
      return o.Name == "redis.status.uptime_in_seconds" && o.Value >= 2;
    });
  });
  rig.redis().Stop();
  rig.redis().Start();
  auto event = rig.api().WaitFor(EventOf("Redis Server Restart"));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["body"]["metric"], "redis.status.uptime_in_seconds");
  EXPECT_TRUE(std::regex_match((*event)["body"]["message"].get<std::string>(),
                               std::regex(R"(uptime \d+ -> \d+)")))
      << event->dump();
}

// A sibling agent's fault file in the shared directory opens the high-alert
// period, which ends fault-duration later with its log line.
void SiblingFault(Rig& rig) {
  Process& agent = rig.StartAgent({"-fault-duration", "2s"});
  ASSERT_TRUE(rig.api().WaitFor("POST", kAgentPath + "/checkin"));
  const Json event = {{"start", static_cast<std::uint32_t>(telemetry::Now())},
                      {"uuid", "5ad0c0ffee"},
                      {"host", kHostId},
                      {"type", "Sibling Server Stall"},
                      {"level", "warn"},
                      {"message", "stall on the sibling's server"}};
  const std::string path = rig.LogDir() + "/qm-sibling-metrics-5ad0c0ffee.fault";
  std::ofstream(path + ".tmp") << event.dump() << "\n";
  std::filesystem::rename(path + ".tmp", path);
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "fault high-alert period ended"));
  EXPECT_EQ(agent.CountLines(Stream::kErr, "fault high-alert period ended"), 1u);
}

// The sniffer link: the stand-in sniffer connects to the agent's socket and sends
// samples, which reach the API in order with their fields; with
// disable-sampling-text only the allowed query keeps its text.
void SnifferLink(Rig& rig) {
  rig.StartAgent({"-disable-sampling-text", "-sample-text-whitelist", "7"});
  ASSERT_TRUE(rig.api().WaitFor(EventOf("Agent Startup")));
  const std::string socket = rig.dir().file("run") + "/qm-redis-metrics_7/ipc";
  // Four samples, queries 7, 8, 7, 8; the i-th has latency i + 0.25.
  Process sniffer(
      Built("qm-sniffer"),
      {"-socket", socket, "-count", "4", "-queries", "7,8", "-text-bytes", "40", "-close"},
      {.name = "qm-sniffer"});
  auto sent = sniffer.Wait();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->code, 0);
  EXPECT_TRUE(sniffer.WaitForText(Stream::kOut, "sent 4 samples", 1s));

  const auto isUpload = StandinApi::Is("POST", "/v2/queries/samples");
  // Uploads keep the order: once the last sample is up, all are.
  ASSERT_TRUE(rig.api().WaitFor([&](const Json& r) {
    return isUpload(r) && r["body"].is_array() && !r["body"].empty() &&
           r["body"].back().value("latency", 0.0) == 3.25;
  }));
  std::vector<Json> samples;
  for (const Json& r : rig.api().Requests()) {
    if (!isUpload(r)) continue;
    EXPECT_EQ(r["status"], 200) << r.dump();
    for (const Json& s : r["body"]) samples.push_back(s);
  }
  ASSERT_EQ(samples.size(), 4u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Json& s = samples[i];
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(s["query"], i % 2 == 0 ? "7" : "8");
    EXPECT_EQ(s["db"], "db0");
    EXPECT_EQ(s["user"], "app");
    EXPECT_EQ(s["host"], 4242);
    EXPECT_EQ(s["latency"], static_cast<double>(i) + 0.25);
    EXPECT_EQ(s["connectionId"], "conn-" + std::to_string(i % 3));
    EXPECT_EQ(s["truncated"], false);
    // The text is Base64: query 7 keeps its 40 bytes, query 8 loses them.
    const std::string text = s.value("text", "");
    if (i % 2 == 0) {
      EXPECT_EQ(text.size(), 56u);
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

// A stall under a swinging load: the paced load, and redis-benchmark looping over
// a command mix, each switch changing the command rate several-fold. After 20
// polls without an event, DEBUG SLEEP 2 gives exactly one "Redis Server Stall"
// event, sent once the server answers again, lasting the stall's 2 s within half a
// second; the switches before and after it give none.
void ServerStall(Rig& rig) {
  Process load(Built("qm-redis-load"),
               {"-addr", rig.redis().address(), "-plan", "2000:60", "-clients", "2"},
               {.env = {std::string("QM_LOAD_PASSWORD=") + kRedisPassword}, .name = "load"});
  Process bench("/usr/bin/redis-benchmark",
                {"-p", std::to_string(rig.redis().port()), "-a", kRedisPassword, "-q", "-l", "-n",
                 "20000", "-c", "10", "-P", "16", "-t", "set,get,lpush,lrange_100,incr,sadd,mset"},
                {.name = "redis-benchmark"});
  ASSERT_TRUE(load.WaitForText(Stream::kOut, "t=1 "));
  rig.StartAgent();
  std::set<std::uint32_t> polls;
  auto polled = [&polls](std::size_t n) {
    return [&polls, n](const std::vector<telemetry::Observation>& seen) {
      for (const auto& o : seen) {
        if (o.Name == "redis.status.total_commands_processed") polls.insert(o.Timestamp);
      }
      return polls.size() >= n;
    };
  };
  (void)ReadTelemetry(rig, polled(20));
  ASSERT_GE(polls.size(), 20u);
  ASSERT_EQ(rig.api().Count(EventOf("Redis Server Stall")), 0u);

  const auto before = std::chrono::system_clock::now();
  RedisCli(rig, {"debug", "sleep", "2"});
  auto event = rig.api().WaitFor(EventOf("Redis Server Stall"));
  ASSERT_TRUE(event);
  const Json& body = (*event)["body"];
  EXPECT_NEAR(body["duration"].get<double>(), 2.0, 0.5) << event->dump();
  EXPECT_EQ(body["category"], "hold");
  EXPECT_EQ(body["metric"], "redis.status.total_commands_processed");
  EXPECT_EQ(body["host"], kHostId);
  const auto start = body["start"].get<std::int64_t>();
  EXPECT_GE(start,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(start, std::chrono::duration_cast<std::chrono::seconds>(
                       (before + std::chrono::seconds(3)).time_since_epoch())
                       .count());
  EXPECT_TRUE(
      std::regex_match(body["message"].get<std::string>(),
                       std::regex(R"(Redis Server Stall - Duration \d+\.\d{6}, Severity .+)")))
      << event->dump();
  // Ten polls of switches later there is still only the one.
  const std::size_t seen = polls.size();
  (void)ReadTelemetry(rig, polled(seen + 10));
  EXPECT_EQ(rig.api().Count(EventOf("Redis Server Stall")), 1u);
}

// Redis over TLS with a client certificate: the stored "tls" key and the local
// certificate files are all it takes for telemetry to flow.
void RedisTls(Rig& rig) {
  const testing::TestCa& ca = rig.redisCa();
  rig.StartAgent({"-redis-tls-ca-file", ca.ca_file, "-redis-tls-cert-file", ca.client_cert_file,
                  "-redis-tls-key-file", ca.client_key_file});
  auto seen =
      ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.uptime_in_seconds"); });
  EXPECT_TRUE(Has(seen, "redis.status.uptime_in_seconds"));
}

// Each TLS refusal is a connection failure with one clear line and event.
void RedisTlsRefusals(Rig& rig) {
  const testing::TestCa& ca = rig.redisCa();
  const std::string prefix = "connection to " + rig.redis().address() + " failed with Error: ";
  const std::string with = "tls handshake with " + rig.redis().address() + ": ";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-redis-tls-ca-file", ca.other_ca_file, "-redis-tls-cert-file", ca.client_cert_file,
        "-redis-tls-key-file", ca.client_key_file},
       with + "unknown certificate authority"},
      {{"-redis-tls-ca-file", ca.ca_file, "-redis-tls-cert-file", ca.client_cert_file,
        "-redis-tls-key-file", ca.client_key_file, "-redis-tls-server-name", "redis.invalid"},
       with + "certificate name mismatch (not valid for redis.invalid)"},
      {{"-redis-tls-ca-file", ca.ca_file},
       "tls handshake refused by server (certificate required), no client certificate set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Process& agent = rig.StartAgent(c.args);
    auto line = agent.WaitForText(Stream::kErr, prefix);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(c.error), std::string::npos) << *line;
    std::printf("%s\n", line->c_str());  // the line as an operator sees it
    auto event = rig.api().WaitFor([&](const Json& r) {
      return EventOf("Redis Connection Error")(r) &&
             r["body"].value("message", "").find(c.error) != std::string::npos;
    });
    EXPECT_TRUE(event);
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait());
  }
}

// Redis on a unix socket only, named by the local option.
void RedisSocket(Rig& rig) {
  rig.StartAgent({"-redis-socket", rig.redis().socket_path()});
  auto seen =
      ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.uptime_in_seconds"); });
  EXPECT_TRUE(Has(seen, "redis.status.uptime_in_seconds"));
}

// The latency collector: each window's percentiles as telemetry; after the baseline
// read, one slow script gives one "Redis Latency Spike" and one "Redis Slow Command"
// event, and the script's argument reaches no request. Then windows of fast EVALs
// and a burst of slow ones give one window spike naming eval.
void LatencyAndSlowCommands(Rig& rig) {
  constexpr char kMarker[] = "s3cr3t-arg";
  // Busy for 200 ms: above both thresholds of the rig's server.
  constexpr char kBusy[] =
      "local t = redis.call('TIME') local start = t[1] * 1000000 + t[2] "
      "while true do local n = redis.call('TIME') "
      "if n[1] * 1000000 + n[2] - start > 200000 then break end end return 1";
  rig.StartAgent({"-redis-latency-period", "1s"});
  std::size_t reads = 0;
  auto percentile_reads = [&reads](std::size_t n) {
    return [&reads, n](const std::vector<telemetry::Observation>& seen) {
      reads = std::count_if(seen.begin(), seen.end(), [](const auto& o) {
        return o.Name == "redis.status.latency_info.p50_us";
      });
      return reads >= n;
    };
  };
  // A read sends its percentiles after its events: once they arrive, the baseline is
  // set. The four of a read may come in two datagrams: wait for all of them.
  std::vector<std::string> datagrams;
  const auto all_four = [&](const std::vector<telemetry::Observation>& s) {
    return percentile_reads(1)(s) && Has(s, "redis.status.latency_info.p99_us") &&
           Has(s, "redis.status.latency_info.p99_9_us") && Has(s, "redis.status.latency_info.calls");
  };
  auto seen = ReadTelemetry(rig, all_four, &datagrams);
  ASSERT_GE(reads, 1u);
  for (const char* name : {"p50_us", "p99_us", "p99_9_us", "calls"}) {
    const std::string specimen = std::string("redis.status.latency_info.") + name;
    EXPECT_TRUE(Has(seen, specimen)) << specimen;
    for (const std::string& d : datagrams) {
      const std::size_t at = d.find(specimen);
      if (at == std::string::npos) continue;
      const std::size_t from = d.rfind('\n', at) == std::string::npos ? 0 : d.rfind('\n', at) + 1;
      std::printf("%s\n", d.substr(from, d.find('\n', at) - from).c_str());  // as sent
      break;
    }
  }
  for (const auto& o : seen) {
    if (o.Name.starts_with("redis.status.latency_")) {
      EXPECT_EQ(o.Type, 'g') << o.Name;
    }
  }
  EXPECT_TRUE(Has(seen, "redis.status.latency_info.p99_9_us"));

  RedisCli(rig, {"eval", kBusy, "0", kMarker});
  auto spike = rig.api().WaitFor(EventOf("Redis Latency Spike"));
  ASSERT_TRUE(spike);
  EXPECT_TRUE(std::regex_match((*spike)["body"]["message"].get<std::string>(),
                               std::regex(R"(latency spike in command: \d+ ms, max \d+ ms)")))
      << spike->dump();
  EXPECT_EQ((*spike)["body"]["host"], kHostId);
  auto slow = rig.api().WaitFor(EventOf("Redis Slow Command"));
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["body"]["metric"], "redis.status.slowlog");
  const Json meta = Json::parse((*slow)["body"]["meta"].get<std::string>());
  ASSERT_EQ(meta["entries"].size(), 1u) << slow->dump();
  EXPECT_EQ(meta["entries"][0]["command"], "EVAL");
  EXPECT_EQ(meta["entries"][0]["args"], 4);
  EXPECT_GE(meta["entries"][0]["duration_us"].get<std::int64_t>(), 200000);
  std::printf("%s\n%s\n", (*spike)["body"].dump().c_str(), (*slow)["body"].dump().c_str());

  // A few reads later there is still one of each, and the argument went nowhere.
  (void)ReadTelemetry(rig, percentile_reads(3));
  EXPECT_EQ(rig.api().Count(EventOf("Redis Latency Spike")), 1u);
  EXPECT_EQ(rig.api().Count(EventOf("Redis Slow Command")), 1u);
  for (const Json& r : rig.api().Requests()) {
    EXPECT_FALSE(HasText(r, kMarker)) << r.dump();
  }

  // Eight windows of 150 fast EVALs: the level of eval; then 300 of 2 ms (in one
  // window or two, one of them counts).
  constexpr char kSlow[] =
      "local t = redis.call('TIME') local start = t[1] * 1000000 + t[2] "
      "while true do local n = redis.call('TIME') "
      "if n[1] * 1000000 + n[2] - start > 2000 then break end end return 1";
  auto conn = redis::Dial("tcp", rig.redis().address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Do("AUTH", kRedisPassword).ok());
  const auto evals = [&](const char* script, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*conn)->Send("EVAL", script, 0));
    ASSERT_TRUE((*conn)->Flush());
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*conn)->Receive().ok());
  };
  for (int i = 0; i < 8; ++i) {
    evals("return 1", 150);
    std::this_thread::sleep_for(1s);
  }
  evals(kSlow, 300);
  auto window = rig.api().WaitFor([](const Json& r) {
    return EventOf("Redis Latency Spike")(r) &&
           r["body"].value("metric", "") == "redis.status.latency_eval.p99_us";
  });
  ASSERT_TRUE(window);
  EXPECT_TRUE(std::regex_match(
      (*window)["body"]["message"].get<std::string>(),
      std::regex(R"(latency spike in eval: p99 [0-9.]+ ms over \d+ calls, recent p99 [0-9.]+ ms)")))
      << window->dump();
  std::printf("%s\n", (*window)["body"].dump().c_str());
}

// One run of -check: its exit status and standard output.
struct CheckRun {
  int code = -1;
  std::vector<std::string> lines;
};

CheckRun RunCheckMode(Rig& rig, const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"-check"};
  args.insert(args.end(), extra.begin(), extra.end());
  Process& check = rig.StartAgent(args, env);
  auto end = check.Wait();
  EXPECT_TRUE(end);
  // The output may still be in the pipe when the process has ended: read to its end.
  (void)check.WaitForLine(Stream::kOut, [](std::string_view) { return false; });
  CheckRun run{.code = end ? end->code : -1, .lines = check.Lines(Stream::kOut)};
  // The output as an operator sees it.
  for (const std::string& l : run.lines) std::printf("%s\n", l.c_str());
  std::printf("exit status %d\n", run.code);
  for (const std::string& l : run.lines) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_EQ(l.find(kRedisPassword), std::string::npos) << l;
  }
  for (const std::string& l : check.Lines(Stream::kErr)) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_EQ(l.find(kRedisPassword), std::string::npos) << l;
  }
  return run;
}

// The line of the step that begins `step`, or "" when there is none.
std::string StepLine(const CheckRun& run, std::string_view step) {
  for (const std::string& l : run.lines) {
    if (l.starts_with(step)) return l;
  }
  return "";
}

// Every step in its order, each one "ok"; no check-in, event, telemetry or
// configuration report went out, and the lock stayed free for the agent.
void ExpectAllOk(Rig& rig, const CheckRun& run, const std::vector<std::string>& endpointSteps) {
  EXPECT_EQ(run.code, 0);
  std::vector<std::string> steps = {
      "options read (command line, environment): ok",
      "lock directory usable (" + rig.dir().file("lock") + "): ok",
      "API reachable and token accepted (" + rig.api().uri() + "): ok", "credentials fetched: ok"};
  for (const std::string& s : endpointSteps) {
    steps.push_back("endpoint " + rig.redis().address() + " " + s + ": ok");
  }
  const std::vector<std::string> tail = {
      "server mode standalone: ok",
      "INFO permitted: ok",
      "CONFIG GET permitted: ok",
      "LATENCY LATEST permitted: ok",
      "SLOWLOG GET permitted: ok",
      "LATENCY HISTOGRAM permitted: ok",
      "CLUSTER INFO permitted: skipped: the server is not a cluster node",
      "CLUSTER NODES permitted: skipped: the server is not a cluster node",
      "SENTINEL MASTERS permitted: skipped: the server is not a Sentinel",
      "CLIENT LIST permitted: ok",
      "TYPE permitted: skipped: redis-watch-keys names no key",
      "SCAN permitted: skipped: redis-key-census is off",
      "aggregator address resolvable (" + rig.aggregator().address() + "): ok",
      "sniffer socket directory usable (" + rig.dir().file("run") + "/qm-redis-metrics_7): ok"};
  steps.insert(steps.end(), tail.begin(), tail.end());
  EXPECT_EQ(run.lines, steps);
  for (const Json& r : rig.api().Requests()) {
    const std::string path = r["path"];
    EXPECT_TRUE(r["method"] == "GET" &&
                (path.ends_with("/config") || path.ends_with("/credentials")))
        << r.dump();
  }
  EXPECT_FALSE(rig.aggregator().Receive(1s)) << "telemetry from a check";
  EXPECT_FALSE(std::filesystem::exists(rig.dir().file("run") + "/qm-redis-metrics_7"));
}

// The one failed step and the status; the steps after it that need it are skipped.
void ExpectFailed(const CheckRun& run, std::string_view step, std::string_view reason) {
  EXPECT_EQ(run.code, 1);
  const std::string line = StepLine(run, step);
  EXPECT_NE(line.find(": FAILED: "), std::string::npos) << line;
  EXPECT_NE(line.find(reason), std::string::npos) << line;
}

// -check on a good installation, with a wrong token, and beside a running agent.
void CheckInstallation(Rig& rig) {
  ExpectAllOk(rig, RunCheckMode(rig), {"connect", "auth", "client setname", "ping"});

  const CheckRun wrongToken = RunCheckMode(rig, {}, {"QM_API_TOKEN=not-the-token-e2e"});
  ExpectFailed(wrongToken, "API reachable and token accepted", "401");
  EXPECT_EQ(StepLine(wrongToken, "credentials fetched"),
            "credentials fetched: skipped: the API step failed");
  EXPECT_EQ(StepLine(wrongToken, "INFO permitted"), "INFO permitted: skipped: no credentials");
  for (const std::string& l : wrongToken.lines) {
    EXPECT_EQ(l.find("not-the-token-e2e"), std::string::npos) << l;
  }

  // Beside a running agent: the lock it holds is no failure, and it keeps it.
  Process& agent = rig.StartAgent();
  ASSERT_TRUE(agent.WaitForText(Stream::kErr, "checkin OK"));
  const CheckRun beside = RunCheckMode(rig);
  EXPECT_EQ(beside.code, 0);
  EXPECT_EQ(StepLine(beside, "lock directory usable"),
            "lock directory usable (" + rig.dir().file("lock") + "): ok (held by a running agent)");
  EXPECT_EQ(
      StepLine(beside, "sniffer socket directory usable"),
      "sniffer socket directory usable (" + rig.dir().file("run") + "/qm-redis-metrics_7): ok");
  Process& second = rig.StartAgent();
  auto refused = second.Wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 1);
}

// -check without a Redis server: the endpoint fails and the commands are skipped.
void CheckWithoutRedis(Rig& rig) {
  const CheckRun run = RunCheckMode(rig);
  ExpectFailed(run, "endpoint " + rig.redis().address() + " connect", "refused");
  EXPECT_EQ(StepLine(run, "INFO permitted"), "INFO permitted: skipped: no endpoint answered");
  EXPECT_EQ(StepLine(run, "credentials fetched"), "credentials fetched: ok");
}

// -check against Redis over TLS: every dial step ok with the right files, and a
// name the certificate does not carry fails the handshake, naming the mismatch.
void CheckRedisTls(Rig& rig) {
  const testing::TestCa& ca = rig.redisCa();
  const std::vector<std::string> files = {"-redis-tls-ca-file",   ca.ca_file,
                                          "-redis-tls-cert-file", ca.client_cert_file,
                                          "-redis-tls-key-file",  ca.client_key_file};
  ExpectAllOk(rig, RunCheckMode(rig, files),
              {"tls files", "connect", "tls handshake", "auth", "client setname", "ping"});

  std::vector<std::string> wrongName = files;
  wrongName.insert(wrongName.end(), {"-redis-tls-server-name", "redis.invalid"});
  const CheckRun run = RunCheckMode(rig, wrongName);
  ExpectFailed(run, "endpoint " + rig.redis().address() + " tls handshake",
               "certificate name mismatch (not valid for redis.invalid)");
  EXPECT_EQ(StepLine(run, "endpoint " + rig.redis().address() + " auth"), "");
}

// An ACL user without +config: INFO telemetry flows, CONFIG GET is refused with one
// warning and shows in the check-in, and once the user may run it the variables
// arrive after the retry period.
constexpr char kRestrictedPassword[] = "e2e-restricted-pw-93c1";

void RestrictedUser(Rig& rig) {
  RedisCli(rig, {"acl", "setuser", "qm", "on", std::string(">") + kRestrictedPassword, "-@all",
                 "+info", "+ping", "+client|setname"});
  // -check tells it first: INFO may run, CONFIG GET and the latency reads may not.
  const CheckRun check = RunCheckMode(rig);
  EXPECT_EQ(StepLine(check, "INFO permitted"), "INFO permitted: ok");
  ExpectFailed(check, "CONFIG GET permitted", "refused: NOPERM");
  ExpectFailed(check, "LATENCY LATEST permitted", "refused: NOPERM");
  ExpectFailed(check, "SLOWLOG GET permitted", "refused: NOPERM");
  ExpectFailed(check, "LATENCY HISTOGRAM permitted", "refused: NOPERM");
  for (const std::string& l : check.lines) {
    EXPECT_EQ(l.find(kRestrictedPassword), std::string::npos) << l;
  }

  Process& agent = rig.StartAgent({"-vars-freq", "1", "-redis-refused-retry", "2s"});
  auto seen =
      ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.uptime_in_seconds"); });
  EXPECT_TRUE(Has(seen, "redis.status.uptime_in_seconds"));
  auto warning = agent.WaitForText(Stream::kErr, "CONFIG GET refused: NOPERM");
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("[WARN]"), std::string::npos) << *warning;
  EXPECT_NE(warning->find("switched off"), std::string::npos) << *warning;
  std::printf("%s\n", warning->c_str());

  // A check-in comes once a minute; by then the command was retried many times.
  // CONFIG GET is a required read (an error); the latency reads are optional (a
  // warning), and INFO is not refused at all.
  auto refusedTask = [](const Json& r) {
    if (!StandinApi::Is("POST", kAgentPath + "/checkin")(r)) return false;
    bool vars = false, latency = false, status = false;
    for (const Json& t : r["body"]["tasks"]) {
      const std::string event = t["event"];
      vars = vars || (t["name"] == "getVariables" && t["status"] == "Error" &&
                      event.starts_with("CONFIG GET refused: NOPERM"));
      latency = latency || (t["name"] == "getLatency" && t["status"] == "Warn" &&
                            event.find("LATENCY LATEST refused: NOPERM") != std::string::npos &&
                            event.find("SLOWLOG GET refused: NOPERM") != std::string::npos);
      status = status || (t["name"] == "getStatus" && t["status"] == "OK");
    }
    return vars && latency && status;
  };
  auto checkin = rig.api().WaitFor(refusedTask, 150s);
  ASSERT_TRUE(checkin);
  std::printf("%s\n", (*checkin)["body"].dump().c_str());
  EXPECT_EQ(agent.CountLines(Stream::kErr, "CONFIG GET refused"), 1u);
  EXPECT_EQ(rig.api().Count(StandinApi::Is("PUT", "/v2/hosts/7/variables")), 0u);

  RedisCli(rig, {"acl", "setuser", "qm", "+config|get"});
  auto upload = rig.api().WaitFor("PUT", "/v2/hosts/7/variables");
  ASSERT_TRUE(upload);
  EXPECT_EQ((*upload)["body"]["port"], std::to_string(rig.redis().port()));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "CONFIG GET permitted again"));
  EXPECT_EQ(agent.CountLines(Stream::kErr, "CONFIG GET refused"), 1u);
}

// The ids of the server's connections that carry the agent's name.
std::set<std::string> AgentConnections(Rig& rig) {
  auto r = testing::RunBinary("/usr/bin/redis-cli",
                              {"-p", std::to_string(rig.redis().port()), "client", "list"},
                              {.env = {std::string("REDISCLI_AUTH=") + kRedisPassword}});
  EXPECT_TRUE(r.Exited(0)) << r.err;
  std::set<std::string> ids;
  std::smatch m;
  const std::regex client(R"(id=(\d+) .*name=qm-redis-metrics )");
  std::stringstream ss(r.out);
  for (std::string l; std::getline(ss, l);) {
    if (std::regex_search(l, m, client)) ids.insert(m[1].str());
  }
  return ids;
}

// The lines of `path` once one satisfies `done`; what is there after kPatience
// otherwise (the file may not exist yet).
std::vector<std::string> WaitForFileLines(
    const std::string& path, const std::function<bool(const std::vector<std::string>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<std::string> lines;
  do {
    lines.clear();
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (done(lines)) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

// SIGHUP after an operator's log rotation and an edit of the configuration file:
// the same process goes on with a new log file at the old name, the new log level
// and one warning for the option that waits for the next start; its Redis
// connections stay and telemetry keeps flowing through the signal.
void ReloadOnHangUp(Rig& rig) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const std::string conf = rig.dir().file("agent.conf");
  std::ofstream(conf) << R"({"log-level": 4, "vars-freq": 300})";
  Process& agent = rig.StartAgent({"-config-file", conf, "-log-type", "file"});
  const std::string path = rig.LogDir() + "/qm-redis-metrics_7.log";
  (void)ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.uptime_in_seconds"); });
  const std::set<std::string> connections = AgentConnections(rig);
  ASSERT_FALSE(connections.empty());

  fs::rename(path, path + ".1");
  std::ofstream(conf, std::ios::trunc) << R"({"log-level": 6, "vars-freq": 60})";
  // Datagram arrivals over 2.5 s before the signal and 2.5 s after it; the window's
  // ends count as arrivals, so a silent start or end shows as a gap too.
  std::vector<Clock::time_point> arrivals = {Clock::now()};
  auto receiveFor = [&](std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      if (rig.aggregator().Receive(500ms)) arrivals.push_back(Clock::now());
    }
  };
  receiveFor(2500ms);
  agent.Signal(SIGHUP);
  receiveFor(2500ms);
  arrivals.push_back(Clock::now());
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_LE(arrivals[i] - arrivals[i - 1], 2s) << "a gap in telemetry before datagram " << i;
  }

  const std::string pid = "pid[" + std::to_string(agent.pid()) + "]";
  auto lines = WaitForFileLines(path, [](const auto& ls) {
    return std::any_of(ls.begin(), ls.end(),
                       [](const std::string& l) { return l.find("[DEBUG]") != std::string::npos; });
  });
  ASSERT_FALSE(lines.empty()) << "no new log file";
  EXPECT_FALSE(agent.Wait(0ms)) << "the agent ended";
  const auto reloaded = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.ends_with("[INFO] " + pid + " reloaded");
  });
  ASSERT_NE(reloaded, lines.end()) << lines.front();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("] reloaded"); }),
            1);
  EXPECT_TRUE(std::any_of(reloaded, lines.end(), [&](const std::string& l) {
    return l.find("[DEBUG] " + pid + " ") != std::string::npos;
  }));
  const std::string warning =
      "[WARN] " + pid + " option vars-freq changed; it takes effect at the next start";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.ends_with(warning); }),
            1);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The old file keeps what came before, the new one begins with the reload.
  const auto before = WaitForFileLines(path + ".1", [](const auto&) { return true; });
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& l) {
    return l.find("] qm-redis-metrics version 1.6.702 on host 7 starting") != std::string::npos;
  }));
  EXPECT_EQ(std::count_if(before.begin(), before.end(),
                          [](const std::string& l) { return l.ends_with("] reloaded"); }),
            0);
  const std::set<std::string> after = AgentConnections(rig);
  for (const std::string& id : connections) EXPECT_TRUE(after.contains(id)) << "connection " << id;
}

// ---- Server events between two INFO reads, each seen once. ----

// Reads telemetry until datagrams came in `n` different seconds, so n - 1 ticks
// at least have passed. Every sample holds the fault count, also while Redis is
// down.
void WaitTicks(Rig& rig, std::size_t n) {
  std::set<std::uint32_t> seconds;
  (void)ReadTelemetry(rig, [&](const auto& seen) {
    for (const auto& o : seen) {
      if (o.Name == "redis.status.quillmark_faults") seconds.insert(o.Timestamp);
    }
    return seconds.size() >= n;
  });
  ASSERT_GE(seconds.size(), n) << "telemetry stopped";
}

// Whether a sample came with specimen `name` at `value`.
bool SeenValue(Rig& rig, std::string_view name, double value) {
  auto match = [&](const telemetry::Observation& o) { return o.Name == name && o.Value == value; };
  auto seen =
      ReadTelemetry(rig, [&](const auto& s) { return std::any_of(s.begin(), s.end(), match); });
  return std::any_of(seen.begin(), seen.end(), match);
}

// The body of the one event of `type`: it comes, and a few ticks later it is still
// the only one. Printed as the service received it. On failure an empty object,
// whose missing fields read as null.
Json OneEvent(Rig& rig, const std::string& type) {
  auto event = rig.api().WaitFor(EventOf(type));
  if (!event) {
    ADD_FAILURE() << "no " << type << " event";
    return Json::object();
  }
  WaitTicks(rig, 4);
  EXPECT_EQ(rig.api().Count(EventOf(type)), 1u) << type;
  Json body = (*event)["body"];
  std::printf("%s\n", body.dump().c_str());
  EXPECT_EQ(body["host"], kHostId);
  EXPECT_EQ(body["type"], type);
  return body;
}

// A replica's agent: the link reported up; the primary killed gives one Link Down,
// started again one Link Up with the time the link was down; REPLICAOF NO ONE one
// Role Change, and no word on the link from the new primary.
void Replication(Rig& rig) {
  rig.StartAgent();
  ASSERT_TRUE(SeenValue(rig, "redis.status.master_link_status", 1));
  ASSERT_TRUE(SeenValue(rig, "redis.status.role_master", 0));
  const std::string primary = rig.primary().address();

  rig.primary().Kill();
  Json down = OneEvent(rig, "Redis Replication Link Down");
  EXPECT_EQ(down["message"], "link to primary " + primary + " down");
  EXPECT_EQ(down["level"], "error");
  EXPECT_EQ(down["metric"], "redis.status.master_link_status");

  rig.primary().Start();
  Json up = OneEvent(rig, "Redis Replication Link Up");
  EXPECT_EQ(up["level"], "info");
  EXPECT_EQ(up["metric"], "redis.status.master_link_status");
  const std::string prefix = "link to primary " + primary + " up after ";
  const std::string message = up.value("message", "");
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  const std::string down_for = message.substr(prefix.size());
  ASSERT_TRUE(std::regex_match(down_for, std::regex(R"(\d+s)"))) << message;
  // Down at least for the two seconds OneEvent waited after the Link Down.
  EXPECT_GE(std::stoi(down_for), 2) << message;

  RedisCli(rig, {"replicaof", "no", "one"});
  Json role = OneEvent(rig, "Redis Role Change");
  EXPECT_EQ(role["message"], "role slave -> master");
  EXPECT_EQ(role["level"], "warn");
  EXPECT_EQ(role["metric"], "redis.status.role_master");
  EXPECT_EQ(rig.api().Count(EventOf("Redis Replication Link Down")), 1u);
  EXPECT_EQ(rig.api().Count(EventOf("Redis Replication Link Up")), 1u);
}

// ---- A cluster node and a Sentinel: one rig each, its steps in an order that works. ----

// Reads telemetry until every name of `names` came, and prints the first datagram
// line of each as the aggregator received it.
void ExpectSpecimens(Rig& rig, const std::vector<std::string>& names) {
  std::vector<std::string> datagrams;
  auto seen = ReadTelemetry(
      rig,
      [&](const auto& s) {
        return std::all_of(names.begin(), names.end(), [&](const auto& n) { return Has(s, n); });
      },
      &datagrams);
  for (const std::string& name : names) {
    EXPECT_TRUE(Has(seen, name)) << name;
    const std::string head = std::to_string(kHostId) + " " + name + " ";
    for (const std::string& d : datagrams) {
      const std::size_t at = d.find(head);
      if (at == std::string::npos || (at > 0 && d[at - 1] != '\n')) continue;
      std::printf("%s\n", d.substr(at, d.find('\n', at) - at).c_str());
      break;
    }
  }
}

// How many events of `type` whose message holds `text` reached the API.
std::size_t CountEvents(Rig& rig, const std::string& type, const std::string& text) {
  auto is = EventOf(type);
  return rig.api().Count([&](const Json& r) {
    return is(r) && r["body"].value("message", "").find(text) != std::string::npos;
  });
}

// The agent beside a cluster node (node 0) of three primaries with a replica each:
// the cluster specimens flow; another primary killed gives one slots-failing event
// naming it and, once its replica took over, one topology change; a primary killed
// with its replica gives one cluster state change to fail.
void ClusterNode(Rig& rig) {
  testing::ClusterRig& cluster = rig.cluster();
  const CheckRun check = RunCheckMode(rig);
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(StepLine(check, "server mode"), "server mode cluster: ok");
  EXPECT_EQ(StepLine(check, "CLUSTER INFO"), "CLUSTER INFO permitted: ok");
  EXPECT_EQ(StepLine(check, "CLUSTER NODES"), "CLUSTER NODES permitted: ok");

  Process& agent = rig.StartAgent();
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "Redis server runs in cluster mode"));
  ExpectSpecimens(rig,
                  {"redis.status.cluster_state", "redis.status.cluster_slots_assigned",
                   "redis.status.cluster_slots_ok", "redis.status.cluster_slots_pfail",
                   "redis.status.cluster_slots_fail", "redis.status.cluster_known_nodes",
                   "redis.status.cluster_size", "redis.status.cluster_current_epoch",
                   "redis.status.cluster_my_epoch", "redis.status.cluster_stats_messages_ping_sent",
                   "redis.status.cluster_stats_messages_received", "redis.status.role_master"});

  std::vector<std::size_t> primaries = cluster.Primaries();
  ASSERT_EQ(primaries.size(), 3u);
  const std::size_t b = primaries[0] != 0 ? primaries[0] : primaries[1];
  const std::optional<std::size_t> b_replica = cluster.ReplicaOf(b);
  ASSERT_TRUE(b_replica);
  const std::string b_address = cluster.node(b).address();
  // Its replica held while the agent sees the slots fail: left to run, it may take
  // over within a second of the failure, between two of the agent's reads.
  cluster.node(*b_replica).Pause();
  cluster.node(b).Kill();
  Json failing = OneEvent(rig, "Redis Cluster Slots Failing");
  cluster.node(*b_replica).Resume();
  EXPECT_EQ(failing["level"], "error");
  EXPECT_EQ(failing["metric"], "redis.status.cluster_slots_fail");
  // The held replica may be listed as failed as well.
  EXPECT_NE(failing.value("message", "").find(b_address + " primary fail"),
            std::string::npos)
      << failing.dump();
  Json topology = OneEvent(rig, "Redis Cluster Topology Change");
  EXPECT_EQ(topology["level"], "warn");
  EXPECT_NE(topology.value("message", "").find(cluster.node(*b_replica).address()),
            std::string::npos)
      << "the replica serves now: " << topology.dump();
  ASSERT_TRUE(cluster.WaitInfo(0, "cluster_state", "ok"));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "cluster slots all ok again (16384 assigned)"));

  // Another primary and its replica: its slots have nobody left.
  primaries = cluster.Primaries();
  std::optional<std::size_t> c;
  for (std::size_t p : primaries) {
    if (p != 0 && p != *b_replica) c = p;
  }
  ASSERT_TRUE(c);
  const std::optional<std::size_t> c_replica = cluster.ReplicaOf(*c);
  ASSERT_TRUE(c_replica);
  const std::size_t to_fail_before = CountEvents(rig, "Redis Cluster State Change", "ok -> fail");
  cluster.node(*c).Kill();
  cluster.node(*c_replica).Kill();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (CountEvents(rig, "Redis Cluster State Change", "ok -> fail") == to_fail_before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no cluster state change to fail";
    std::this_thread::sleep_for(100ms);
  }
  WaitTicks(rig, 4);
  EXPECT_EQ(CountEvents(rig, "Redis Cluster State Change", "ok -> fail"), to_fail_before + 1);
  EXPECT_EQ(agent.CountLines(Stream::kErr, "[WARN]"), 0u);
}

// The agent pointed at a Sentinel (with a password) of a primary with one replica
// and two more Sentinels: it says at start that it watches a Sentinel and says
// nothing of the reads a Sentinel lacks; the Sentinel specimens flow; SENTINEL
// FAILOVER gives one "Redis Failover"; two Sentinels stopped give one quorum-lost
// event, back one quorum-regained; the primary killed one "Redis Primary Down"; the
// Sentinel frozen one "Redis Sentinel Tilt".
void SentinelNode(Rig& rig) {
  testing::SentinelRig& sentinels = rig.sentinels();
  const CheckRun check = RunCheckMode(rig);
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(StepLine(check, "server mode"), "server mode sentinel: ok");
  EXPECT_EQ(StepLine(check, "CONFIG GET"),
            "CONFIG GET permitted: skipped: the server is a Sentinel");
  EXPECT_EQ(StepLine(check, "SENTINEL MASTERS"), "SENTINEL MASTERS permitted: ok");
  ASSERT_TRUE(sentinels.WaitSettled());

  Process& agent = rig.StartAgent(
      {"-redis-sentinel-period", "1s", "-vars-freq", "1", "-redis-latency-period", "1s"});
  EXPECT_TRUE(agent.WaitForText(
      Stream::kErr,
      "qm-redis-metrics on host 7 watches a Redis Sentinel: configuration and latency reads are "
      "off"));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "Redis server is a Sentinel"));
  const std::string specimens = "redis.status.sentinel_main_db.";
  ExpectSpecimens(rig, {"redis.status.sentinel_tilt", "redis.status.sentinel_masters",
                        specimens + "known_replicas", specimens + "known_sentinels",
                        specimens + "quorum", specimens + "quorum_reachable", specimens + "s_down",
                        specimens + "o_down", specimens + "failover_in_progress"});

  const std::string from = sentinels.primary().address();
  const std::string to = sentinels.replica().address();
  ASSERT_EQ(sentinels.Cli(sentinels.sentinel(1),
                          {"SENTINEL", "FAILOVER", testing::SentinelRig::kPrimaryName}),
            "OK\n");
  Json failover = OneEvent(rig, "Redis Failover");
  EXPECT_EQ(failover["level"], "warn");
  EXPECT_EQ(failover["metric"], "redis.status.sentinel_masters");
  EXPECT_NE(failover.value("message", "").find("primary main-db failover " + from + " -> " + to),
            std::string::npos)
      << failover.dump();

  sentinels.sentinel(1).Stop();
  sentinels.sentinel(2).Stop();
  Json lost = OneEvent(rig, "Redis Sentinel Quorum Lost");
  EXPECT_EQ(lost["level"], "error");
  EXPECT_EQ(lost["message"], "primary main-db quorum 2 not reachable, 2 other sentinels known");
  EXPECT_TRUE(SeenValue(rig, specimens + "quorum_reachable", 0));
  sentinels.sentinel(1).Start();
  sentinels.sentinel(2).Start();
  Json regained = OneEvent(rig, "Redis Sentinel Quorum Regained");
  EXPECT_EQ(regained["message"], "primary main-db quorum 2 reachable again");

  // Nothing was said of the reads a Sentinel does not have.
  for (const char* refused :
       {"CONFIG GET", "LATENCY LATEST", "SLOWLOG GET", "LATENCY HISTOGRAM", "unknown command"}) {
    EXPECT_EQ(agent.CountLines(Stream::kErr, refused), 0u) << refused;
  }
  EXPECT_EQ(agent.CountLines(Stream::kErr, "[WARN]"), 0u);

  // The primary now is the old replica: killed after its own replica (so no
  // failover ends the outage), the Sentinels agree it is down.
  sentinels.primary().Kill();
  sentinels.replica().Kill();
  Json down = OneEvent(rig, "Redis Primary Down");
  EXPECT_EQ(down["message"], "primary main-db at " + to + " objectively down");
  // A Sentinel frozen longer than two seconds distrusts its clock: tilt mode.
  sentinels.sentinel(0).Pause();
  std::this_thread::sleep_for(3s);
  sentinels.sentinel(0).Resume();
  Json tilt = OneEvent(rig, "Redis Sentinel Tilt");
  EXPECT_EQ(tilt["message"], "sentinel entered tilt mode");
}

// A background save that cannot write its file (its directory removed under the
// server) gives one "Redis Persistence Failure"; a save that works again gives the
// log line, no event.
void PersistenceFailure(Rig& rig) {
  Process& agent = rig.StartAgent();
  const std::string gone = rig.dir().file("rdb-gone");
  std::filesystem::create_directory(gone);
  RedisCli(rig, {"config", "set", "dir", gone});
  ASSERT_TRUE(SeenValue(rig, "redis.status.rdb_last_bgsave_status", 1));
  std::filesystem::remove(gone);
  RedisCli(rig, {"bgsave"});
  ASSERT_TRUE(SeenValue(rig, "redis.status.rdb_last_bgsave_status", 0));
  Json failure = OneEvent(rig, "Redis Persistence Failure");
  EXPECT_EQ(failure["message"], "rdb_last_bgsave_status ok -> err");
  EXPECT_EQ(failure["level"], "error");
  EXPECT_EQ(failure["metric"], "redis.status.rdb_last_bgsave_status");

  RedisCli(rig, {"config", "set", "dir", rig.redis().dir()});
  RedisCli(rig, {"bgsave"});
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "rdb_last_bgsave_status ok again"));
  EXPECT_EQ(rig.api().Count(EventOf("Redis Persistence Failure")), 1u);
}

// Redis killed and kept down past the agent's word on the outage, then started
// again on the same port and directory: one "Redis Server Restart", whether the
// new uptime is lower than the last one read or not.
void RestartInsideOutage(Rig& rig) {
  Process& agent = rig.StartAgent();
  ASSERT_TRUE(Has(
      ReadTelemetry(rig, [](const auto& s) { return Has(s, "redis.status.uptime_in_seconds"); }),
      "redis.status.uptime_in_seconds"));
  rig.redis().Kill();
  ASSERT_TRUE(agent.WaitForText(Stream::kErr, "Unable to get redis connection from pool"));
  WaitTicks(rig, 4);
  rig.redis().Start();
  Json restart = OneEvent(rig, "Redis Server Restart");
  EXPECT_TRUE(std::regex_match(restart.value("message", ""),
                               std::regex(R"(uptime \d+ -> \d+(, new run_id)?)")))
      << restart.dump();
  EXPECT_EQ(restart["level"], "warn");
  EXPECT_EQ(restart["metric"], "redis.status.uptime_in_seconds");
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "Redis INFO read again after"));
}

// Keys written past maxmemory under an eviction policy, in one burst: one "Redis
// Evictions Started", not one per read while evicted_keys rises.
void EvictionsStarted(Rig& rig) {
  rig.StartAgent();
  ASSERT_TRUE(SeenValue(rig, "redis.status.evicted_keys", 0));
  RedisCli(rig, {"config", "set", "maxmemory-policy", "allkeys-random"});
  RedisCli(rig, {"config", "set", "maxmemory", "4mb"});
  std::string writes;
  const std::string value(512, 'v');
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "evict:" + std::to_string(i);
    writes += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
              std::to_string(value.size()) + "\r\n" + value + "\r\n";
  }
  auto r = testing::RunBinary(
      "/usr/bin/redis-cli", {"-p", std::to_string(rig.redis().port()), "--pipe"},
      {.env = {std::string("REDISCLI_AUTH=") + kRedisPassword}, .stdin_data = std::move(writes)});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json evictions = OneEvent(rig, "Redis Evictions Started");
  EXPECT_TRUE(
      std::regex_match(evictions.value("message", ""), std::regex(R"(evicted_keys 0 -> [1-9]\d*)")))
      << evictions.dump();
  EXPECT_EQ(evictions["level"], "warn");
}

// Fills the server and deletes every other key: the allocator keeps the pages, so
// the resident set stays near the peak while the used memory halves.
void FragmentMemory(Rig& rig) {
  RedisCli(rig, {"debug", "populate", "200000", "key", "100"});
  RedisCli(rig,
           {"eval", "for i = 0, tonumber(ARGV[1]) - 1, 2 do redis.call('del', 'key:' .. i) end",
            "0", "200000"});
}

// The memory fields as gauges; a fragmented server gives one "Redis Memory
// Fragmentation High" and one "Redis Memory Peak Far Above Usage"; emptied (no
// verdict) and fragmented again inside the resend period, still one of each.
void MemoryAdvice(Rig& rig) {
  rig.StartAgent();
  const std::vector<std::string> fields = {
      "used_memory_overhead",    "used_memory_startup",  "used_memory_scripts",
      "mem_clients_normal",      "mem_clients_slaves",   "mem_total_replication_buffers",
      "mem_replication_backlog", "allocator_frag_ratio", "allocator_frag_bytes",
      "allocator_rss_ratio",     "allocator_rss_bytes",  "rss_overhead_ratio",
      "rss_overhead_bytes"};
  std::vector<std::string> datagrams;
  const auto seen = ReadTelemetry(
      rig,
      [&](const auto& s) {
        return std::all_of(fields.begin(), fields.end(),
                           [&](const std::string& f) { return Has(s, "redis.status." + f); });
      },
      &datagrams);
  for (const std::string& f : fields) {
    const auto it = std::find_if(seen.begin(), seen.end(),
                                 [&](const auto& o) { return o.Name == "redis.status." + f; });
    ASSERT_NE(it, seen.end()) << f;
    EXPECT_EQ(it->Type, 'g') << f;
  }
  // The lines as the aggregator received them, once each.
  std::set<std::string> printed;
  for (const std::string& d : datagrams) {
    std::istringstream lines(d);
    for (std::string line; std::getline(lines, line);) {
      for (const std::string& f : fields) {
        if (line.find(" redis.status." + f + " ") != std::string::npos &&
            printed.insert(f).second) {
          std::printf("%s\n", line.c_str());
        }
      }
    }
  }

  FragmentMemory(rig);
  Json fragmentation = OneEvent(rig, "Redis Memory Fragmentation High");
  EXPECT_TRUE(std::regex_match(fragmentation.value("message", ""),
                               std::regex(R"(fragmentation \d+\.\d\d \(\d+\.\d MiB\), .*)"
                                          R"(used memory \d+\.\d MiB)")))
      << fragmentation.dump();
  EXPECT_EQ(fragmentation["level"], "warn");
  EXPECT_EQ(fragmentation["metric"], "redis.status.mem_fragmentation_ratio");
  // Raised on the same read: OneEvent's wait covered it too.
  auto peak = rig.api().WaitFor(EventOf("Redis Memory Peak Far Above Usage"));
  ASSERT_TRUE(peak);
  std::printf("%s\n", (*peak)["body"].dump().c_str());
  EXPECT_EQ((*peak)["body"]["metric"], "redis.status.used_memory_peak");

  // Datagrams already queued may stand for ticks before the flush: wait for three.
  RedisCli(rig, {"flushall"});
  WaitTicks(rig, 3);
  FragmentMemory(rig);
  WaitTicks(rig, 4);
  EXPECT_EQ(rig.api().Count(EventOf("Redis Memory Fragmentation High")), 1u);
  EXPECT_EQ(rig.api().Count(EventOf("Redis Memory Peak Far Above Usage")), 1u);
}

// Keys named in redis-watch-keys: a list's length and a stream group's lag reach
// the aggregator, and follow the keys.
void WatchedKeys(Rig& rig) {
  RedisCli(rig, {"rpush", "jobs:high", "a", "b", "c"});
  RedisCli(rig, {"xgroup", "create", "events", "billing", "$", "mkstream"});
  rig.StartAgent({"-redis-watch-keys", "jobs:high, events, gone", "-redis-watch-keys-period", "1s"});
  EXPECT_TRUE(SeenValue(rig, "redis.status.key_jobs_high.length", 3));
  EXPECT_TRUE(SeenValue(rig, "redis.status.key_events.group_billing.lag", 0));
  for (int i = 0; i < 2; ++i) RedisCli(rig, {"xadd", "events", "*", "n", "1"});
  RedisCli(rig, {"lpop", "jobs:high"});
  EXPECT_TRUE(SeenValue(rig, "redis.status.key_events.group_billing.lag", 2));
  EXPECT_TRUE(SeenValue(rig, "redis.status.key_jobs_high.length", 2));
}

// The key census on a few hundred thousand keys of known prefixes: one pass
// reports each prefix's count, as the server holds them.
void KeyCensus(Rig& rig) {
  constexpr int kPrefixes = 20;
  constexpr int kPerPrefix = 10000;
  std::string writes;
  for (int p = 0; p < kPrefixes; ++p) {
    for (int k = 0; k < kPerPrefix; ++k) {
      const std::string key = "tenant" + std::to_string(p) + ":" + std::to_string(k);
      writes += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$2\r\nvv\r\n";
    }
  }
  auto filled = testing::RunBinary(
      "/usr/bin/redis-cli", {"-p", std::to_string(rig.redis().port()), "--pipe"},
      {.env = {std::string("REDISCLI_AUTH=") + kRedisPassword}, .stdin_data = std::move(writes)});
  ASSERT_TRUE(filled.Exited(0)) << filled.err;
  RedisCli(rig, {"config", "resetstat"});
  const auto started = std::chrono::steady_clock::now();
  Process& agent = rig.StartAgent({"-redis-key-census", "-redis-key-census-names",
                                   "-redis-key-census-budget", "100ms"});
  std::map<std::string, double> report;
  ReadTelemetry(rig, [&](const auto& seen) {
    for (const auto& o : seen) {
      if (o.Name.starts_with("redis.status.census_")) report[o.Name] = o.Value;
    }
    const auto prefixes = std::count_if(report.begin(), report.end(), [](const auto& r) {
      return r.first.starts_with("redis.status.census_prefix_") && r.first.ends_with(".keys");
    });
    return report.contains("redis.status.census_pass_keys") && prefixes == kPrefixes;
  });
  EXPECT_EQ(report["redis.status.census_pass_keys"], kPrefixes * kPerPrefix);
  for (int p = 0; p < kPrefixes; ++p) {
    EXPECT_EQ(report["redis.status.census_prefix_tenant" + std::to_string(p) + ".keys"], kPerPrefix) << p;
  }
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "key census pass done: 200000 keys"));
  // The budget held, by the server's own count of the census's commands.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto stats = testing::RunBinary("/usr/bin/redis-cli",
                                  {"-p", std::to_string(rig.redis().port()), "info", "commandstats"},
                                  {.env = {std::string("REDISCLI_AUTH=") + kRedisPassword}});
  ASSERT_TRUE(stats.Exited(0)) << stats.err;
  double census_us = 0;
  const std::regex usec(R"(cmdstat_(scan|memory\|usage|dbsize):calls=\d+,usec=(\d+))");
  for (std::sregex_iterator it(stats.out.begin(), stats.out.end(), usec), end; it != end; ++it) {
    census_us += std::stod((*it)[2].str());
  }
  EXPECT_GT(census_us, 0);
  EXPECT_LE(census_us, 100000 * (seconds + 1)) << seconds << " s";
  std::printf("census: 200000 keys, %.0f us of server time in %.1f s\n", census_us, seconds);
}

struct Scenario {
  const char* name;
  void (*run)(Rig&);
  RigOptions options{};
};

// Who is connected: named connections show up by name, and a client that stops
// reading a large reply gives one buffer event naming it, read after read.
void ClientsAndBuffers(Rig& rig) {
  const auto dial = [&rig](std::string_view name) {
    auto c = redis::Dial("tcp", rig.redis().address());
    EXPECT_TRUE(c);
    EXPECT_FALSE((*c)->Do("AUTH", kRedisPassword).err);
    EXPECT_FALSE((*c)->Do("CLIENT", "SETNAME", name).err);
    return std::move(*c);
  };
  std::vector<redis::ConnPtr> named;
  for (int i = 0; i < 3; ++i) named.push_back(dial("e2e-worker"));
  redis::ConnPtr admin = dial("e2e-admin");
  ASSERT_FALSE(admin->Do("SET", "big", std::string(256 * 1024, 'v')).err);
  // Stops reading after asking for 25 MiB.
  redis::ConnPtr stuck = dial("stuck-reader");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(stuck->Send("GET", "big").has_value());
  ASSERT_TRUE(stuck->Flush().has_value());

  rig.StartAgent({"-redis-clients-period", "1s", "-redis-client-buffer-limit", "2097152"});
  ExpectSpecimens(rig, {"redis.status.clients_by_name.e2e_worker", "redis.status.clients_listed",
                        "redis.status.clients_omem_max", "redis.status.clients_by_name._other"});
  auto event = rig.api().WaitFor(EventOf("Redis Client Buffer Growing"));
  ASSERT_TRUE(event);
  const std::string message = (*event)["body"]["message"];
  EXPECT_TRUE(message.starts_with("client stuck-reader at 127.0.0.1:")) << message;
  EXPECT_TRUE(message.ends_with("above 2.0 MiB, last command get")) << message;
  std::printf("%s\n", (*event)["body"].dump().c_str());
  // Three more reads: still one event.
  std::size_t reads = 0;
  (void)ReadTelemetry(rig, [&reads](const std::vector<telemetry::Observation>& seen) {
    reads = std::count_if(seen.begin(), seen.end(),
                          [](const auto& o) { return o.Name == "redis.status.clients_listed"; });
    return reads >= 3;
  });
  EXPECT_EQ(rig.api().Count(EventOf("Redis Client Buffer Growing")), 1u);
}

const Scenario kScenarios[] = {
    {"StartUp", StartUp},
    {"LongAnswersToWrites", LongAnswersToWrites},
    {"ConfigurationFromTheApi",
     ConfigurationFromTheApi,
     {.agentConfig = {{"event-resend-period", "2h"}, {"sample-rate-limit", "60"}}}},
    {"TelemetryText", TelemetryText},
    {"TelemetryBinary", TelemetryBinary},
    {"SecondInstanceAndSigterm", SecondInstanceAndSigterm},
    {"StartUpRefusals", StartUpRefusals},
    {"LockRefusals", LockRefusals},
    {"LogFile", LogFile},
    {"Profiling", Profiling},
    {"NoCredentials", NoCredentials, {.credentials = false}},
    {"RedisStartingLate", RedisStartingLate, {.redis = false}},
    {"SiblingFault", SiblingFault},
    {"ConfigurationChange", ConfigurationChange},
    {"RedisRestart", RedisRestart},
    {"SnifferLink", SnifferLink},
    {"ServerStall", ServerStall, {.redisArgs = {"--enable-debug-command", "local"}}},
    {"RedisTls", RedisTls, {.redisTls = true}},
    {"RedisTlsRefusals", RedisTlsRefusals, {.redisTls = true}},
    {"RedisSocket", RedisSocket, {.redisSocket = true}},
    {"LatencyAndSlowCommands",
     LatencyAndSlowCommands,
     {.redisArgs = {"--latency-monitor-threshold", "100", "--slowlog-log-slower-than", "100000"}}},
    {"ClientsAndBuffers", ClientsAndBuffers},
    {"CheckInstallation", CheckInstallation},
    {"CheckWithoutRedis", CheckWithoutRedis, {.redis = false}},
    {"CheckRedisTls", CheckRedisTls, {.redisTls = true}},
    {"RestrictedUser",
     RestrictedUser,
     {.credentialsOverride = {{"user", "qm"}, {"pass", kRestrictedPassword}}}},
    {"ReloadOnHangUp", ReloadOnHangUp},
    {"FullServer", FullServer, {.redisPassword = false, .redisArgs = {"--maxclients", "2"}}},
    {"Replication", Replication, {.replica = true}},
    {"PersistenceFailure",
     PersistenceFailure,
     {.redisArgs = {"--enable-protected-configs", "yes"}}},
    {"RestartInsideOutage", RestartInsideOutage},
    {"EvictionsStarted", EvictionsStarted},
    {"MemoryAdvice",
     MemoryAdvice,
     {.redisArgs = {"--enable-debug-command", "local", "--activedefrag", "no"}}},
    {"WatchedKeys", WatchedKeys},
    {"KeyCensus", KeyCensus},
    {"ClusterNode", ClusterNode, {.redisPassword = false, .cluster = true}},
    {"SentinelNode", SentinelNode, {.sentinel = true}},
};

// Test names show the scenario's name, not its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class E2e : public ::testing::TestWithParam<Scenario> {};

TEST_P(E2e, Run) {
  Rig rig(GetParam().options);
  GetParam().run(rig);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, E2e, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::e2e
