// The key census against a real redis-server, driven by injected ticks: a pass
// over keys of known prefixes and sizes reports their counts exactly and their
// memory within a tenth, holding its budget of server time as the server counts
// it; a pass goes on across reconnections and starts anew after a restart; it
// waits while a fault is reported.
#include "collect/key_census.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "collect/server_mode.h"
#include "redis/connect.h"
#include "support/redis_server.h"
#include "support/ticks.h"

namespace qm::collect {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;
using CensusValues = std::map<std::string, double>;

constexpr int kPrefixes = 8;
constexpr int kKeysPerPrefix = 4000;

class CensusTask {
 public:
  CensusTask(const testing::RedisServer& server, std::chrono::nanoseconds budget)
      : pool_({.Dial = [address = server.address()] { return redis::Dial("tcp", address); }, .MaxIdle = 1}),
        census_(pool_, ticks_,
                {.Enabled = true,
                 .Budget = budget,
                 .SendNames = true,
                 .SamplesPerPass = 2000,  // one key in 16 measured
                 .PassInterval = 0s,
                 .HostID = 9},
                {.Samples = samples_, .InFault = &in_fault_}),
        task_([this](std::stop_token stop) { census_.Run(stop); }) {}
  ~CensusTask() {
    ticks_.Close();
    task_.join();
  }

  // Ticks (a tick a tenth of a second in real time, a second in the census's)
  // until a pass reports, for at most `ticks`; `between` runs before each tick.
  std::optional<CensusValues> TickUntilReport(int ticks, const std::function<void(int)>& between = {}) {
    for (int i = 0; i < ticks; ++i) {
      if (between) between(i);
      now_ += 1s;
      EXPECT_TRUE(testing::OfferTick(ticks_, now_));
      ++ticked_;
      telemetry::Sample s;
      if (samples_.TryRecv(s) == RecvStatus::kOk) {
        CensusValues v;
        for (const auto& sp : s.Points) v[sp.Name] = sp.Value;
        return v;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::atomic<bool>& in_fault() { return in_fault_; }
  int ticked() const { return ticked_; }

 private:
  redis::Pool pool_;
  services::TickChan ticks_{0};
  Chan<telemetry::Sample> samples_{20};
  std::atomic<bool> in_fault_{false};
  system_clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  KeyCensus census_;
  std::jthread task_;
  int ticked_ = 0;
};

class KeyCensusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = redis::Dial("tcp", server_.address());
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    // Prefix p<i> holds values of 20 * (i + 1) bytes.
    for (int p = 0; p < kPrefixes; ++p) {
      const std::string value(20 * (p + 1), 'v');
      for (int k = 0; k < kKeysPerPrefix; ++k) {
        ASSERT_TRUE(conn_->Send("SET", "p" + std::to_string(p) + ":" + std::to_string(k), value));
      }
    }
    ASSERT_TRUE(conn_->Flush());
    for (int i = 0; i < kPrefixes * kKeysPerPrefix; ++i) ASSERT_TRUE(conn_->Receive().ok());
  }

  // The exact memory of each prefix, every key measured.
  std::map<std::string, double> ExactMemory() {
    std::map<std::string, double> out;
    for (int p = 0; p < kPrefixes; ++p) {
      for (int k = 0; k < kKeysPerPrefix; ++k) {
        EXPECT_TRUE(conn_->Send("MEMORY", "USAGE", "p" + std::to_string(p) + ":" + std::to_string(k)));
      }
      EXPECT_TRUE(conn_->Flush());
      for (int k = 0; k < kKeysPerPrefix; ++k) out["p" + std::to_string(p)] += conn_->Receive().reply.integer();
    }
    return out;
  }

  // Server time the census's commands took, as the server counts it (µs).
  double CensusServerMicros() {
    const std::string stats = conn_->Do("INFO", "commandstats").reply.str();
    double total = 0;
    for (const char* cmd : {"cmdstat_scan", "cmdstat_memory|usage", "cmdstat_dbsize"}) {
      const std::string_view line = InfoFieldValue(stats, cmd);
      const std::size_t at = line.find("usec=");
      if (at != std::string_view::npos) total += std::stod(std::string(line.substr(at + 5)));
    }
    return total;
  }

  testing::RedisServer server_;
  redis::ConnPtr conn_;
};

TEST_F(KeyCensusTest, PassReportsPrefixesWithinItsBudget) {
  const std::map<std::string, double> exact = ExactMemory();
  ASSERT_TRUE(conn_->Do("CONFIG", "RESETSTAT").ok());
  CensusTask task(server_, 2ms);
  // A fault being reported holds the census; it walks once the fault is over.
  task.in_fault() = true;
  EXPECT_FALSE(task.TickUntilReport(3));
  EXPECT_EQ(CensusServerMicros(), 0);
  task.in_fault() = false;
  // Halfway, the server drops the census's connection: the pass goes on.
  std::optional<CensusValues> v = task.TickUntilReport(1000, [this](int i) {
    if (i == 10) (void)conn_->Do("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes");
  });
  ASSERT_TRUE(v);
  const int seconds = task.ticked() - 3;
  for (int p = 0; p < kPrefixes; ++p) {
    const std::string name = "redis.status.census_prefix_p" + std::to_string(p);
    EXPECT_EQ((*v)[name + ".keys"], kKeysPerPrefix) << name;
    const double truth = exact.at("p" + std::to_string(p));
    EXPECT_NEAR((*v)[name + ".memory_bytes"], truth, truth / 10) << name;
  }
  EXPECT_EQ((*v)["redis.status.census_pass_keys"], kPrefixes * kKeysPerPrefix);
  // The server's own count of the census's time: under the budget for the
  // seconds the pass took (plus the last call's overrun).
  EXPECT_LE(CensusServerMicros(), 2000.0 * (seconds + 1));
  std::printf("census: %d keys in %d ticks, %.0f us of server time (SCAN, MEMORY USAGE, DBSIZE)\n",
              kPrefixes * kKeysPerPrefix, seconds, CensusServerMicros());
}

TEST_F(KeyCensusTest, RestartStartsANewPass) {
  CensusTask task(server_, 5ms);
  ASSERT_FALSE(task.TickUntilReport(3));  // a few seconds into the pass
  server_.Stop();
  server_.Start();  // no persistence: it comes back empty
  auto c = redis::Dial("tcp", server_.address());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Do("SET", "fresh:1", "x").ok());
  std::optional<CensusValues> v = task.TickUntilReport(30);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["redis.status.census_pass_keys"], 1);
  EXPECT_EQ((*v)["redis.status.census_prefix_fresh.keys"], 1);
}

}  // namespace
}  // namespace qm::collect
