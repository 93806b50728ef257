#include "services/missed_ticks.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"

namespace qm::services {
namespace {

using std::chrono::milliseconds;

TEST(MissedPulsecasts, ReportsTheRunningTotalOfDroppedTicks) {
  auto unread = services::NewTicker(milliseconds(10), milliseconds(-1));
  auto unsubscribed = services::NewTicker(milliseconds(10), milliseconds(-1));
  (void)unread->Subscribe();  // never read: drops every tick after the first
  const int level = log::CurrentLevel();
  log::SetLevel(log::kDebug);
  ::testing::internal::CaptureStderr();
  Chan<telemetry::Sample> samples(20);
  auto clock = services::NewTicker(milliseconds(15), milliseconds(-1));
  auto ticks = clock->Subscribe();
  std::jthread reporter([&](std::stop_token stop) {
    GetMissedPulsecasts(stop, samples, 77, "qm-redis-metrics", {unsubscribed, unread}, *ticks);
  });
  double last = -1;
  for (int i = 0; i < 200 && last < 3; ++i) {
    auto s = samples.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 77u);
    ASSERT_EQ(s->GetNumMetrics(), 1);
    const telemetry::Specimen sp = s->Get("agents.qm_redis_metrics.dropped_ticks");
    EXPECT_EQ(sp.Type, telemetry::kCount);
    EXPECT_GE(sp.Value, last);  // a running total, not the increase
    last = sp.Value;
  }
  reporter.request_stop();
  reporter.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::SetLevel(level);
  EXPECT_GE(last, 3);
  EXPECT_NE(err.find("tickers[1] dropped: "), std::string::npos) << err;
  EXPECT_EQ(err.find("tickers[0] dropped: "), std::string::npos) << err;
  EXPECT_NE(err.find("agents.qm_redis_metrics.dropped_ticks"), std::string::npos) << err;
}

TEST(MissedPulsecasts, WithoutDropsSendsZeroAndLogsNothing) {
  // Ticks far enough apart for the reporter to reach its wait before the second
  // one, even under TSan on a busy machine: until then a tick can be dropped.
  auto ticker = services::NewTicker(milliseconds(50), milliseconds(-1));
  auto ticks = ticker->Subscribe();  // its own reader: its ticks are never dropped
  const int level = log::CurrentLevel();
  log::SetLevel(log::kDebug);
  ::testing::internal::CaptureStderr();
  Chan<telemetry::Sample> samples(20);
  std::jthread reporter(
      [&](std::stop_token stop) { GetMissedPulsecasts(stop, samples, 0, "a", {ticker}, *ticks); });
  for (int i = 0; i < 3; ++i) {
    auto s = samples.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get("agents.a.dropped_ticks").Value, 0);
  }
  reporter.request_stop();
  reporter.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::SetLevel(level);
  EXPECT_EQ(err, "");
}

// A full queue costs the samples of those ticks, never a dropped tick: the
// reporter does not fall behind the clock it reports on, and a stop still ends it.
TEST(MissedPulsecasts, AFullQueueSkipsSamplesAndDropsNoTick) {
  auto ticker = services::NewTicker(milliseconds(5), milliseconds(-1));
  auto ticks = ticker->Subscribe();
  Chan<telemetry::Sample> samples(1);
  std::jthread reporter(
      [&](std::stop_token stop) { GetMissedPulsecasts(stop, samples, 0, "a", {ticker}, *ticks); });
  // The queue fills at the first tick; the ticks after it find it full.
  for (int i = 0; i < 2000 && samples.size() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ticker->Dropped(), 0);
  ASSERT_TRUE(samples.Recv());
  auto next = samples.Recv();  // room again: the next tick's sample comes
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Get("agents.a.dropped_ticks").Value, 0);
  reporter.request_stop();
  reporter.join();
}

}  // namespace
}  // namespace qm::services
