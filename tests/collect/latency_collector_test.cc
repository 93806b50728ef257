// The latency collector against a real redis-server, driven by injected ticks.
// Every read of these servers gives a percentile sample, so receiving it is the
// point where the read is done.
#include "collect/latency_collector.h"

#include <gtest/gtest.h>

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
                   {.Period = 1s, .HostID = kLatencyHost, .RefusedRetry = 1h},
                   {.Samples = samples, .Events = events}),
        task_([this](std::stop_token stop) { collector_.Run(stop); }) {}
  ~LatencyTask() {
    task_.request_stop();
    task_.join();
  }

  // Ticks one second after the last tick and returns the read's sample (none when
  // the server has no latencystats yet: it has run no command).
  telemetry::Sample Tick() {
    now_ += 1s;
    EXPECT_TRUE(ticks_.Send(now_));
    telemetry::Sample s;
    EXPECT_EQ(samples.RecvFor(30s, s), RecvStatus::kOk) << "no sample from the read";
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

  const telemetry::Sample baseline = task.Tick();
  EXPECT_EQ(baseline.Host, kLatencyHost);
  EXPECT_TRUE(baseline.Has("redis.status.latency_eval.p50_us"));
  EXPECT_EQ(baseline.Get("redis.status.latency_eval.p99_9_us").Type, telemetry::kGauge);
  EXPECT_TRUE(task.TakeEvents().empty()) << "spikes and entries already there";

  BusySpike(*admin);
  (void)task.Tick();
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

// An ACL user with INFO but neither LATENCY nor SLOWLOG: those two reads switch off
// with one warning each and the reasons in the task status, a warning rather than
// an error as the agent does without them; the percentiles flow.
TEST(LatencyCollector, RefusedReadsSwitchOffAlone) {
  testing::RedisServer server;
  ASSERT_TRUE(
      Admin(server)->Do("ACL", "SETUSER", "qm", "on", ">secret", "-@all", "+info", "+ping").ok());
  ::testing::internal::CaptureStderr();
  {
    LatencyTask task(server.address(), "qm", "secret");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(task.Tick().Points.empty());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::optional<api::AgentTaskStatus> status = services::TaskStatus("getLatency");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "Warn");
  EXPECT_NE(status->Event.find("LATENCY LATEST refused: NOPERM"), std::string::npos)
      << status->Event;
  EXPECT_NE(status->Event.find("SLOWLOG GET refused: NOPERM"), std::string::npos) << status->Event;
  for (const char* what : {"LATENCY LATEST refused", "SLOWLOG GET refused"}) {
    const std::size_t at = log.find(what);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(what, at + 1), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("Error reading Redis latency"), std::string::npos) << log;
}

}  // namespace
}  // namespace qm::collect
