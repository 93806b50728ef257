/*
 * Checks the rounding of a time up to a multiple of a duration, and the wait that ends at such a
 * boundary or at a stop.
 */
#include "services/timeutil.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::services {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 12:00:00 UTC.
const system_clock::time_point kNoon = system_clock::time_point(1797336000s);

// A time already on a boundary stays put, while one nanosecond past it goes a whole step on. Times
// before 1970 and a zero step come back unchanged.
TEST(NextBoundary, RoundsUpToTheNextMultiple) {
  const struct {
    system_clock::time_point t;
    std::chrono::nanoseconds d;
    system_clock::time_point want;
  } cases[] = {
      {kNoon, 1s, kNoon},
      {kNoon + 300ms, 1s, kNoon + 1s},
      {kNoon + 1ns, 1s, kNoon + 1s},
      {kNoon + 300ms, 1min, kNoon + 1min},
      {system_clock::time_point(-300ms), 1s, system_clock::time_point(-300ms)},  // before 1970
      {kNoon + 300ms, 0s, kNoon + 300ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextBoundary(c.t, c.d), c.want) << c.t.time_since_epoch().count();
  }
}

TEST(ToBoundary, WaitsOnTheCallingThreadUntilTheNextBoundary) {
  const system_clock::time_point before = system_clock::now();
  const auto at = ToBoundary(50ms);
  ASSERT_TRUE(at);
  // Only a lower bound holds: the clock may pass a boundary between reading before and the call.
  EXPECT_GE(*at, NextBoundary(before, 50ms));
}

TEST(ToBoundary, AStopEndsTheWait) {
  std::stop_source stopped;
  stopped.request_stop();
  // The 24 h step makes a missed stop show as a hang. This token is stopped before the wait; the
  // one below may stop during it.
  EXPECT_EQ(ToBoundary(24h, stopped.get_token()), std::nullopt);

  std::stop_source later;
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_EQ(ToBoundary(24h, later.get_token()), std::nullopt);
}

}  // namespace
}  // namespace qm::services
