// The latency collector against a real redis-server, driven by injected ticks: a
// read is done when the collector takes the next tick (the tick queue is a
// rendezvous).
#include "collect/latency_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "api/json_rules.h"
#include "api/records.h"
#include "redis/connect.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "support/redis_server.h"

namespace qm::collect {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kLatencyHost = 4343;

// A script that keeps the server busy for 60 ms; its argument is never looked at.
constexpr char kBusyScript[] =
    "local t = redis.call('TIME') local start = t[1] * 1000000 + t[2] "
    "while true do local n = redis.call('TIME') "
    "if n[1] * 1000000 + n[2] - start > 60000 then break end end return 1";
constexpr char kMarker[] = "s3cr3t-arg";

class LatencyTask {
 public:
  explicit LatencyTask(const std::string& address, std::string user = "", std::string password = "")
      : pool_({.Dial = [address, user, password]() -> Result<redis::ConnPtr> {
                 auto c = redis::Dial("tcp", address);
                 if (c && !user.empty()) {
                   if (auto ok = (*c)->Do("AUTH", user, password); ok.err) return Fail(*ok.err);
                 }
                 return c;
               },
               .MaxIdle = 1}),
        collector_(pool_, ticks_, takes_latency_stats_,
                   {.Period = 1s, .HostID = kLatencyHost, .RefusedRetry = 1h, .SpikeResend = 1h},
                   {.Samples = samples, .Events = events}),
        task_([this](std::stop_token stop) { collector_.Run(stop); }) {}
  ~LatencyTask() {
    task_.request_stop();
    task_.join();
  }

  // Ticks one second after the last tick, waits for the read to end (a tick of the
  // same second, not due, is taken once it has) and returns the read's sample:
  // empty when it sent none.
  telemetry::Sample Tick() {
    now_ += 1s;
    EXPECT_TRUE(ticks_.Send(now_));
    EXPECT_TRUE(ticks_.Send(now_));
    telemetry::Sample s;
    if (samples.TryRecv(s) != RecvStatus::kOk) return {};
    return s;
  }

  std::vector<api::Event> TakeEvents() {
    std::vector<api::Event> out;
    api::Event e;
    while (events.TryRecv(e) == RecvStatus::kOk) out.push_back(e);
    return out;
  }

  Chan<telemetry::Sample> samples{20};
  Chan<api::Event> events{20};

 private:
  std::atomic<bool> takes_latency_stats_{true};
  redis::Pool pool_;
  services::TickChan ticks_{0};
  system_clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  LatencyCollector collector_;
  std::jthread task_;
};

redis::ConnPtr Admin(const testing::RedisServer& server) {
  auto c = redis::Dial("tcp", server.address());
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

std::int64_t ServerSecond(redis::Conn& c) {
  Result<std::vector<std::string>> t = redis::Strings(c.Do("TIME"));
  return t && !t->empty() ? std::stoll((*t)[0]) : 0;
}

// Runs the busy script, then waits for the server's clock to reach the next second
// so that the next spike has a later time.
void BusySpike(redis::Conn& c) {
  ASSERT_TRUE(c.Do("EVAL", kBusyScript, 0, kMarker).ok());
  const std::int64_t second = ServerSecond(c);
  while (ServerSecond(c) <= second) std::this_thread::sleep_for(20ms);
}

std::vector<std::string> TypesOf(const std::vector<api::Event>& events) {
  std::vector<std::string> out;
  for (const api::Event& e : events) out.push_back(e.Type);
  return out;
}

TEST(LatencyCollector, SpikesAndSlowCommandsAfterTheBaseline) {
  testing::RedisServer server(
      {.extra_args = {"--latency-monitor-threshold", "50", "--slowlog-log-slower-than", "20000"}});
  redis::ConnPtr admin = Admin(server);
  BusySpike(*admin);  // before the agent: baseline only
  LatencyTask task(server.address());

  // The first histogram is the baseline: no percentiles yet.
  EXPECT_TRUE(task.Tick().Points.empty());
  EXPECT_TRUE(task.TakeEvents().empty()) << "spikes and entries already there";

  BusySpike(*admin);
  const telemetry::Sample window = task.Tick();
  EXPECT_EQ(window.Host, kLatencyHost);
  EXPECT_EQ(window.Get("redis.status.latency_eval.calls").Value, 1);
  EXPECT_GE(window.Get("redis.status.latency_eval.p50_us").Value, 30000);  // a 60 ms call
  EXPECT_EQ(window.Get("redis.status.latency_eval.p99_9_us").Type, telemetry::kGauge);
  std::vector<api::Event> events = task.TakeEvents();
  ASSERT_EQ(TypesOf(events),
            (std::vector<std::string>{"Redis Latency Spike", "Redis Slow Command"}));
  EXPECT_TRUE(events[0].Message.starts_with("latency spike in command: ")) << events[0].Message;
  EXPECT_EQ(events[0].Host, kLatencyHost);
  const api::Json slow = api::Json::parse(events[1].Meta);
  EXPECT_EQ(slow["count"], 1) << events[1].Meta;
  EXPECT_EQ(slow["entries"][0]["command"], "EVAL");
  EXPECT_EQ(slow["entries"][0]["args"], 4);
  EXPECT_GE(slow["entries"][0]["duration_us"].get<std::int64_t>(), 60000);
  EXPECT_TRUE(events[1].Message.starts_with("1 slow command, slowest EVAL ")) << events[1].Message;
  for (const api::Event& e : events) {
    EXPECT_EQ(e.Message.find(kMarker), std::string::npos) << e.Message;
    EXPECT_EQ(e.Meta.find(kMarker), std::string::npos) << e.Meta;
    EXPECT_EQ(e.Meta.find("redis.call"), std::string::npos) << e.Meta;
  }

  // Another spike inside the minute: its spike event, the slow command held back.
  BusySpike(*admin);
  (void)task.Tick();
  EXPECT_EQ(TypesOf(task.TakeEvents()), (std::vector<std::string>{"Redis Latency Spike"}));
  (void)task.Tick();
  EXPECT_TRUE(task.TakeEvents().empty());
}

// Any client may name itself with megabytes and run slow commands, and a renamed
// command's name is a secret of the server's configuration: the event carries the
// command's own name, a cut client name, and fits the event budget.
TEST(LatencyCollector, SlowCommandsOfHostileClientsStayBounded) {
  constexpr char kRenamed[] = "EVAL_r3named";
  testing::RedisServer server(
      {.extra_args = {"--slowlog-log-slower-than", "20000", "--rename-command", "EVAL", kRenamed}});
  redis::ConnPtr admin = Admin(server);
  ASSERT_TRUE(admin->Do("PING").ok());  // so that latencystats has a line
  LatencyTask task(server.address());
  (void)task.Tick();  // the baseline

  ASSERT_TRUE(admin->Do("CLIENT", "SETNAME", std::string(2 << 20, 'n')).ok());
  ASSERT_TRUE(admin->Do(kRenamed, kBusyScript, 0, kMarker).ok());
  (void)task.Tick();
  const std::vector<api::Event> events = task.TakeEvents();
  ASSERT_EQ(TypesOf(events), (std::vector<std::string>{"Redis Slow Command"}));
  const api::Event& e = events[0];
  EXPECT_LE(api::EventBodySize(e), api::kEventBodyBudget);
  const api::Json slow = api::Json::parse(e.Meta);
  EXPECT_EQ(slow["entries"][0]["command"], "EVAL");
  EXPECT_EQ(slow["entries"][0]["client_name"], std::string(128, 'n'));
  for (const std::string& text : {e.Message, e.Meta}) {
    EXPECT_EQ(text.find("r3named"), std::string::npos) << text.substr(0, 300);
    EXPECT_EQ(text.find("R3NAMED"), std::string::npos) << text.substr(0, 300);
  }
}

// An ACL user with INFO but neither LATENCY nor SLOWLOG: those reads switch off
// with one warning each and the reasons in the task status, a warning rather than
// an error as the agent does without them; the server's cumulative percentiles
// stand in for the refused histogram, said once.
TEST(LatencyCollector, RefusedReadsSwitchOffAlone) {
  testing::RedisServer server;
  ASSERT_TRUE(
      Admin(server)->Do("ACL", "SETUSER", "qm", "on", ">secret", "-@all", "+info", "+ping").ok());
  ::testing::internal::CaptureStderr();
  {
    LatencyTask task(server.address(), "qm", "secret");
    EXPECT_TRUE(task.Tick().Points.empty());  // the histogram refused
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(task.Tick().Points.empty()) << "latencystats " << i;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::optional<api::AgentTaskStatus> status = services::TaskStatus("getLatency");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "Warn");
  EXPECT_NE(status->Event.find("LATENCY LATEST refused: NOPERM"), std::string::npos)
      << status->Event;
  EXPECT_NE(status->Event.find("SLOWLOG GET refused: NOPERM"), std::string::npos) << status->Event;
  EXPECT_NE(status->Event.find("LATENCY HISTOGRAM refused: NOPERM"), std::string::npos)
      << status->Event;
  for (const char* what : {"LATENCY LATEST refused", "SLOWLOG GET refused",
                           "LATENCY HISTOGRAM refused", "sending the percentiles of INFO"}) {
    const std::size_t at = log.find(what);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(what, at + 1), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("Error reading Redis latency"), std::string::npos) << log;
}

// Runs `script` `n` times, pipelined.
void EvalMany(redis::Conn& c, const std::string& script, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(c.Send("EVAL", script, 0));
  ASSERT_TRUE(c.Flush());
  for (int i = 0; i < n; ++i) ASSERT_TRUE(c.Receive().ok());
}

// A script busy for 2 ms (longer on a loaded machine).
constexpr char kSlowScript[] =
    "local t = redis.call('TIME') local start = t[1] * 1000000 + t[2] "
    "while true do local n = redis.call('TIME') "
    "if n[1] * 1000000 + n[2] - start > 2000 then break end end return 1";
constexpr char kFastScript[] = "return 1";

// Windows of fast EVALs, one window of slow ones, fast ones again: the window p99
// of eval rises and falls back, and the rise pages once, after enough history; a
// second burst within the resend period does not page again.
TEST(LatencyCollector, WindowPercentilesRiseAndFallBack) {
  testing::RedisServer server({.extra_args = {"--slowlog-log-slower-than", "-1"}});
  redis::ConnPtr admin = Admin(server);
  LatencyTask task(server.address());
  EXPECT_TRUE(task.Tick().Points.empty());  // the baseline

  constexpr int kCalls = 150;
  const auto window = [&](const char* script) {
    EvalMany(*admin, script, kCalls);
    const telemetry::Sample s = task.Tick();
    EXPECT_EQ(s.Get("redis.status.latency_eval.calls").Value, kCalls);
    return s.Get("redis.status.latency_eval.p99_us").Value;
  };
  double fast = 0;
  for (int i = 0; i < 6; ++i) fast = std::max(fast, window(kFastScript));
  EXPECT_TRUE(task.TakeEvents().empty());
  EXPECT_LT(fast, 1000);

  EXPECT_GT(window(kSlowScript), 2000);
  std::vector<api::Event> events = task.TakeEvents();
  ASSERT_EQ(TypesOf(events), (std::vector<std::string>{"Redis Latency Spike"}));
  const api::Event& e = events[0];
  EXPECT_EQ(e.Metric, "redis.status.latency_eval.p99_us");
  EXPECT_EQ(e.Host, kLatencyHost);
  EXPECT_TRUE(e.Message.starts_with("latency spike in eval: p99 ")) << e.Message;
  const api::Json meta = api::Json::parse(e.Meta);
  EXPECT_EQ(meta["command"], "eval");
  EXPECT_EQ(meta["calls"], kCalls);
  EXPECT_LT(meta["recent_p99_us"].get<double>(), 1000);
  std::printf("%s\n%s\n", e.Message.c_str(), e.Meta.c_str());

  EXPECT_LT(window(kFastScript), 1000);  // back
  EXPECT_GT(window(kSlowScript), 2000);
  EXPECT_TRUE(task.TakeEvents().empty()) << "one event per command and resend period";
}

// CONFIG RESETSTAT between two reads: the counters went back, a new baseline and no
// negative or huge figure; the window after it counts from there.
TEST(LatencyCollector, ResetStatStartsANewBaseline) {
  testing::RedisServer server;
  redis::ConnPtr admin = Admin(server);
  LatencyTask task(server.address());
  (void)task.Tick();
  const auto gets = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(admin->Do("GET", "k").ok());
  };
  gets(50);
  EXPECT_EQ(task.Tick().Get("redis.status.latency_get.calls").Value, 50);

  ASSERT_TRUE(admin->Do("CONFIG", "RESETSTAT").ok());
  gets(3);
  const telemetry::Sample after = task.Tick();
  EXPECT_FALSE(after.Has("redis.status.latency_get.calls"));
  EXPECT_EQ(after.Get("redis.status.latency_config_resetstat.calls").Value, 1);  // new: from 0
  gets(5);
  const telemetry::Sample next = task.Tick();
  EXPECT_EQ(next.Get("redis.status.latency_get.calls").Value, 5);
  for (const telemetry::Sample* s : {&after, &next}) {
    for (const auto& sp : s->Points) {
      EXPECT_GE(sp.Value, 0) << sp.Name;
      EXPECT_LT(sp.Value, 1e6) << sp.Name;
    }
  }
}

}  // namespace
}  // namespace qm::collect
