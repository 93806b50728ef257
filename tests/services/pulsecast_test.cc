#include "services/pulsecast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace qm::services {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 12:00:00 UTC.
const system_clock::time_point kNoon = system_clock::time_point(1797336000s);

TEST(AlignedStart, LandsOnTheNextInstantAtTheOffset) {
  const struct {
    system_clock::time_point created;
    std::chrono::nanoseconds interval, offset;
    system_clock::time_point start;
  } cases[] = {
      {kNoon + 300ms, 1s, 1s, kNoon + 1s},
      {kNoon, 1s, 1s, kNoon + 1s},  // on a multiple already: a full interval later
      {kNoon + 700ms, 1s, 500ms, kNoon + 1500ms},
      {kNoon + 300ms, 1s, 500ms, kNoon + 500ms},
      {kNoon + 500ms, 1s, 500ms, kNoon + 500ms},
      {kNoon + 300ms, 1s, 0s, kNoon + 1s},
      {kNoon, 1s, 0s, kNoon},
      {kNoon + 300ms, 1min, 1s, kNoon + 1s},
      {kNoon + 300ms, 1s, -1ns, kNoon + 300ms},  // negative offset: at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignedStart(c.created, c.interval, c.offset), c.start)
        << (c.created - kNoon).count() << " " << c.interval.count() << " " << c.offset.count();
  }
}

TEST(Ticker, SlowSubscriberLosesTicksWithoutHoldingUpOthers) {
  const system_clock::time_point created = system_clock::now();
  auto ticker = NewTicker(50ms, 20ms);
  auto idle = ticker->Subscribe();
  auto reader = ticker->Subscribe();
  std::vector<system_clock::time_point> ticks(4);
  for (auto& t : ticks) ASSERT_EQ(reader->RecvFor(10s, t), RecvStatus::kOk);
  ticker->Stop();
  ticker->Stop();
  ticker.reset();  // joins the tick thread: Stop ended the loop

  EXPECT_GE(ticks[0], AlignedStart(created, 50ms, 20ms) + 50ms);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GT(ticks[i], ticks[i - 1]);
  // The idle queue keeps the very first tick; every tick after it was dropped
  // for that subscriber, at least the reader's last three.
  ASSERT_EQ(idle->size(), 1u);
  system_clock::time_point first;
  ASSERT_EQ(idle->TryRecv(first), RecvStatus::kOk);
  EXPECT_LE(first, ticks[0]);
}

TEST(Ticker, DroppedCountsEveryTickAnUnreadQueueMisses) {
  auto ticker = NewTicker(20ms, -1ns);
  auto idle = ticker->Subscribe();
  auto reader = ticker->Subscribe();
  system_clock::time_point t;
  // After the reader has seen three ticks the idle queue has missed at least two.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reader->RecvFor(10s, t), RecvStatus::kOk);
  EXPECT_GE(ticker->Dropped(), 2);
  ticker->Stop();
  const std::int64_t dropped = ticker->Dropped();
  std::weak_ptr<Ticker> weak = ticker;
  ticker.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_GE(dropped, 2);
}

// A tick an asleep subscriber leaves to its rule is consumed, not dropped; a
// subscriber that is not waiting still loses its ticks, rule or not.
TEST(Ticker, TicksLeftToARuleAreNotDroppedButABusySubscribersAre) {
  auto ticker = NewTicker(10ms, -1ns);
  auto asleep = ticker->Subscribe();
  std::atomic<int> spared{0};
  std::jthread subscriber([&](std::stop_token stop) {
    IdleTicks idle(*asleep, [&](TickChan::Time) {
      ++spared;
      return true;
    });
    while (asleep->Recv(stop)) {
    }
  });
  // Once the rule has been asked it is asleep for good (the rule spares every
  // tick); ticks that came while the thread was starting may have been queued or
  // dropped before that.
  while (spared < 1) std::this_thread::sleep_for(1ms);
  const std::int64_t dropped_before = ticker->Dropped();
  while (spared < 6) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ticker->Dropped(), dropped_before);

  auto busy = ticker->Subscribe();
  std::atomic<int> asked{0};
  IdleTicks busy_rule(*busy, [&](TickChan::Time) { return ++asked, true; });
  while (ticker->Dropped() < dropped_before + 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(busy->size(), 1u);  // the first tick waits; the later ones were dropped
  ticker->Stop();
}

TEST(Ticker, StopBeforeTheAlignedStartKeepsTheTimerFromStarting) {
  auto ticker = NewTicker(1h, 1h);
  auto sub = ticker->Subscribe();
  ticker->Stop();
  ticker->Stop();
  ticker.reset();  // would wait up to an hour if Stop did not wake the start-up wait
  EXPECT_EQ(sub->size(), 0u);
}

TEST(Ticker, RejectsANonPositiveInterval) {
  EXPECT_THROW(NewTicker(0s, 0s), std::invalid_argument);
}

}  // namespace
}  // namespace qm::services
