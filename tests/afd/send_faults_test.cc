#include "afd/send_faults.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/ticks.h"

namespace qm::afd {
namespace {

using namespace std::chrono_literals;
using Clock = HighAlert::Clock;

const Clock::time_point kT0 = Clock::time_point{} + 1'700'000'000s;

// A fault seen at tick T keeps the alert on through T + fault-duration and ends it
// on the first tick after that.
TEST(HighAlert, LastsFaultDurationAfterTheTickAFaultCameAt) {
  HighAlert alert(15s);
  EXPECT_FALSE(alert.OnTick(kT0));
  alert.OnFault();
  for (int s = 1; s <= 15; ++s) EXPECT_TRUE(alert.OnTick(kT0 + s * 1s)) << "tick +" << s;
  EXPECT_FALSE(alert.OnTick(kT0 + 16s));
  EXPECT_FALSE(alert.OnTick(kT0 + 17s));
}

TEST(HighAlert, AFaultBeforeTheFirstTickOpensNoPeriod) {
  HighAlert alert(15s);
  alert.OnFault();
  EXPECT_FALSE(alert.OnTick(kT0));
}

TEST(HighAlert, AFaultDuringAPeriodExtendsIt) {
  HighAlert alert(3s);
  alert.OnTick(kT0);
  alert.OnFault();
  EXPECT_TRUE(alert.OnTick(kT0 + 2s));
  alert.OnFault();
  EXPECT_TRUE(alert.OnTick(kT0 + 5s));
  EXPECT_FALSE(alert.OnTick(kT0 + 6s));
}

// The task publishes the state after each tick and ends on a stop request.
TEST(SendFaults, PublishesTheAlertAndStops) {
  Chan<api::Event> faults;  // rendezvous, as in the agent
  services::TickChan ticks;
  std::atomic<bool> inFault{false};
  SendFaults sendFaults(faults, ticks, 15s, inFault);
  std::jthread task([&](std::stop_token stop) { sendFaults.Run(stop); });
  ASSERT_TRUE(testing::OfferTick(ticks, kT0));
  ASSERT_TRUE(faults.Send(api::Event{}));
  ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 1s));
  // The rendezvous of the next tick completes only once the previous one is done.
  ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 2s));
  EXPECT_TRUE(inFault.load());
  ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 30s));
  ASSERT_TRUE(faults.Send(api::Event{}));  // taken only after the tick was handled
  EXPECT_FALSE(inFault.load());
  task.request_stop();
  task.join();
}

// The runner restarts a task by calling Run again on the same object: a period
// that was open goes on to its end, and no fault is forgotten.
TEST(SendFaults, APeriodOutlivesARestartOfTheTask) {
  Chan<api::Event> faults;
  services::TickChan ticks;
  std::atomic<bool> inFault{false};
  SendFaults sendFaults(faults, ticks, 15s, inFault);
  {
    std::jthread run([&](std::stop_token stop) { sendFaults.Run(stop); });
    ASSERT_TRUE(testing::OfferTick(ticks, kT0));
    ASSERT_TRUE(faults.Send(api::Event{}));
    ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 1s));
    ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 2s));
    EXPECT_TRUE(inFault.load());
  }  // stopped, as a fault ends a run
  std::jthread restarted([&](std::stop_token stop) { sendFaults.Run(stop); });
  for (int s = 3; s <= 15; ++s) ASSERT_TRUE(testing::OfferTick(ticks, kT0 + s * 1s));
  // Taken once the first +15 s is done; the task may handle it at once, and the
  // same time keeps the period open, so what is read here is +15 s's state.
  ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 15s));
  EXPECT_TRUE(inFault.load()) << "the period ended early";
  ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 16s));
  ASSERT_TRUE(testing::OfferTick(ticks, kT0 + 17s));  // +16 s ended it
  EXPECT_FALSE(inFault.load());
}

}  // namespace
}  // namespace qm::afd
