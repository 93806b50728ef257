// The Sentinel collector against real Sentinels (a primary, a replica and three
// Sentinels), driven by injected ticks: its specimens, one "Redis Failover" for a
// failover, quorum lost and regained as Sentinels stop and come back. One rig per
// suite run (each case stands alone: under CTest each runs with a rig of its own).
// And the configuration and latency collectors beside a Sentinel: quiet.
#include "collect/sentinel_collector.h"

#include <gtest/gtest.h>

#include <thread>

#include "collect/latency_collector.h"
#include "collect/sentinel_events.h"
#include "collect/vars_collector.h"
#include "redis/connect.h"
#include "services/checkin_table.h"
#include "support/sentinel_rig.h"
#include "support/ticks.h"

namespace qm::collect {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kSentinelHost = 5151;
constexpr char kSentinelPassword[] = "s3nt1nel-pass";
// The primary "main-db", its name scrubbed into one name component.
const std::string kSpecimens = "redis.status.sentinel_main_db.";

redis::PoolOptions PoolFor(const testing::RedisServer& server) {
  return {.Dial = [address = server.address()]() -> Result<redis::ConnPtr> {
            auto c = redis::Dial("tcp", address);
            if (c) {
              if (auto ok = (*c)->Do("AUTH", kSentinelPassword); ok.err) return Fail(*ok.err);
            }
            return c;
          },
          .MaxIdle = 1};
}

class SentinelTask {
 public:
  explicit SentinelTask(const testing::RedisServer& sentinel)
      : pool_(PoolFor(sentinel)),
        collector_(pool_, ticks_, is_sentinel_,
                   {.Period = 1s, .HostID = kSentinelHost, .RefusedRetry = 1h},
                   {.Samples = samples_, .Events = events_}),
        task_([this](std::stop_token stop) { collector_.Run(stop); }) {}
  ~SentinelTask() {
    task_.request_stop();
    task_.join();
  }

  // Ticks one second after the last tick and returns the read's sample.
  telemetry::Sample Tick() {
    now_ += 1s;
    EXPECT_TRUE(ticks_.Send(now_));
    std::optional<telemetry::Sample> s = samples_.Recv();
    EXPECT_TRUE(s);
    return s ? std::move(*s) : telemetry::Sample{};
  }

  // Ticks (a fifth of a second apart in real time) until an event of `type`
  // comes, for at most a minute; the events seen meanwhile are kept.
  std::optional<api::Event> TickUntil(std::string_view type) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      last_ = Tick();
      for (api::Event& e : TakeEvents()) {
        if (e.Type == type) return e;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  std::vector<api::Event> TakeEvents() {
    std::vector<api::Event> out;
    api::Event e;
    while (events_.TryRecv(e) == RecvStatus::kOk) out.push_back(e);
    seen_.insert(seen_.end(), out.begin(), out.end());
    return out;
  }

  // How many events of `type` came so far.
  std::size_t Count(std::string_view type) {
    (void)TakeEvents();
    return static_cast<std::size_t>(std::count_if(
        seen_.begin(), seen_.end(), [&](const api::Event& e) { return e.Type == type; }));
  }

  const telemetry::Sample& last() const { return last_; }

 private:
  std::atomic<bool> is_sentinel_{true};
  redis::Pool pool_;
  services::TickChan ticks_{0};
  Chan<telemetry::Sample> samples_{20};
  Chan<api::Event> events_{20};
  system_clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  SentinelCollector collector_;
  std::jthread task_;
  std::vector<api::Event> seen_;
  telemetry::Sample last_;
};

class SentinelCollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new testing::SentinelRig({.password = kSentinelPassword});
    ASSERT_TRUE(rig_->WaitSettled());
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static testing::SentinelRig* rig_;
};
testing::SentinelRig* SentinelCollectorTest::rig_ = nullptr;

// The first read sets the baseline and learns the primary's name; the second also
// checks its quorum.
TEST_F(SentinelCollectorTest, SpecimensOfAHealthyPrimary) {
  SentinelTask task(rig_->sentinel(0));
  const telemetry::Sample first = task.Tick();
  EXPECT_EQ(first.Host, kSentinelHost);
  EXPECT_FALSE(first.Has(kSpecimens + "quorum_reachable"));
  const telemetry::Sample s = task.Tick();
  const std::map<std::string, double> want = {{"redis.status.sentinel_masters", 1},
                                              {"redis.status.sentinel_tilt", 0},
                                              {kSpecimens + "known_replicas", 1},
                                              {kSpecimens + "known_sentinels", 2},
                                              {kSpecimens + "quorum", 2},
                                              {kSpecimens + "quorum_reachable", 1},
                                              {kSpecimens + "s_down", 0},
                                              {kSpecimens + "o_down", 0},
                                              {kSpecimens + "failover_in_progress", 0}};
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(s.Has(name)) << name;
    EXPECT_EQ(s.Get(name).Value, value) << name;
    EXPECT_EQ(s.Get(name).Type, telemetry::kGauge) << name;
  }
  EXPECT_TRUE(task.TakeEvents().empty());
}

// SENTINEL FAILOVER: one "Redis Failover" from the old primary to the replica,
// none more a few reads later.
TEST_F(SentinelCollectorTest, OneEventPerFailover) {
  const std::string from = rig_->primary().address();
  const std::string to = rig_->replica().address();
  SentinelTask task(rig_->sentinel(0));
  (void)task.Tick();
  ASSERT_EQ(
      rig_->Cli(rig_->sentinel(0), {"SENTINEL", "FAILOVER", testing::SentinelRig::kPrimaryName}),
      "OK\n");
  std::optional<api::Event> failover = task.TickUntil(kFailoverEventType);
  ASSERT_TRUE(failover);
  EXPECT_EQ(failover->Host, kSentinelHost);
  EXPECT_EQ(failover->Level, "warn");
  EXPECT_NE(failover->Message.find(from + " -> " + to), std::string::npos) << failover->Message;
  for (int i = 0; i < 3; ++i) (void)task.Tick();
  EXPECT_EQ(task.Count(kFailoverEventType), 1u);
  EXPECT_EQ(task.Count(kPrimaryDownEventType), 0u);
}

// Two of three Sentinels stopped: the quorum of 2 cannot be reached, said once;
// back, it is said once to be reachable again.
TEST_F(SentinelCollectorTest, QuorumLostAndRegained) {
  ASSERT_TRUE(rig_->WaitSettled());
  SentinelTask task(rig_->sentinel(0));
  (void)task.Tick();
  (void)task.Tick();
  rig_->sentinel(1).Stop();
  rig_->sentinel(2).Stop();
  std::optional<api::Event> lost = task.TickUntil(kQuorumLostEventType);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Level, "error");
  EXPECT_EQ(lost->Message, "primary main-db quorum 2 not reachable, 2 other sentinels known");
  EXPECT_EQ(task.last().Get(kSpecimens + "quorum_reachable").Value, 0);
  for (int i = 0; i < 3; ++i) (void)task.Tick();
  EXPECT_EQ(task.Count(kQuorumLostEventType), 1u);

  rig_->sentinel(1).Start();
  rig_->sentinel(2).Start();
  std::optional<api::Event> regained = task.TickUntil(kQuorumRegainedEventType);
  ASSERT_TRUE(regained);
  EXPECT_EQ(regained->Message, "primary main-db quorum 2 reachable again");
  for (int i = 0; i < 3; ++i) (void)task.Tick();
  EXPECT_EQ(task.Count(kQuorumRegainedEventType), 1u);
  EXPECT_EQ(task.Count(kQuorumLostEventType), 1u);
}

// A lone Sentinel (watching nothing) has neither CONFIG GET nor LATENCY nor SLOWLOG.
// Told it is a Sentinel, the configuration and latency collectors read nothing and
// warn of nothing, their status OK; told nothing, the same reads are refused with
// warnings, which is what the agent spares the operator.
TEST(SentinelNeighbours, ConfigurationAndLatencyReadsStayQuiet) {
  testing::RedisServer sentinel({.sentinel = true});
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "told it is a Sentinel" : "told nothing");
    std::atomic<bool> is_sentinel{told};
    std::atomic<bool> in_fault{true};  // the configuration is read on every tick
    std::atomic<bool> takes_latency_stats{false};
    redis::Pool pool(
        {.Dial = [&] { return redis::Dial("tcp", sentinel.address()); }, .MaxIdle = 1});
    services::TickChan vars_ticks{0};
    services::TickChan latency_ticks{0};
    Chan<VarSet> vars{1};
    Chan<telemetry::Sample> samples{20};
    Chan<api::Event> events{20};
    VarsCollector vars_collector(pool, vars_ticks, in_fault,
                                 {.VarsFreq = 1, .HostID = kSentinelHost, .RefusedRetry = 1h},
                                 {.Results = vars, .Events = events, .IsSentinel = &is_sentinel});
    LatencyCollector latency_collector(
        pool, latency_ticks, takes_latency_stats,
        {.Period = 1s, .HostID = kSentinelHost, .RefusedRetry = 1h},
        {.Samples = samples, .Events = events, .IsSentinel = &is_sentinel});
    ::testing::internal::CaptureStderr();
    {
      std::jthread a([&](std::stop_token stop) { vars_collector.Run(stop); });
      std::jthread b([&](std::stop_token stop) { latency_collector.Run(stop); });
      const auto t0 = std::chrono::floor<std::chrono::seconds>(system_clock::now());
      for (int i = 0; i < 3; ++i) {  // the first two ticks are done when the third is taken
        ASSERT_TRUE(testing::OfferTick(vars_ticks, t0 + i * 1s));
        ASSERT_TRUE(testing::OfferTick(latency_ticks, t0 + i * 1s));
      }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* read :
         {"CONFIG GET refused", "LATENCY LATEST refused", "SLOWLOG GET refused"}) {
      EXPECT_EQ(log.find(read) != std::string::npos, !told) << read << " in " << log;
    }
    if (told) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(services::TaskStatus("getVariables")->Status, "OK");
      EXPECT_EQ(services::TaskStatus(std::string(kLatencyTaskName))->Status, "OK");
    }
  }
}

}  // namespace
}  // namespace qm::collect
