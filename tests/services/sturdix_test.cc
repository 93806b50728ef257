/*
 * Exercises the runner that calls a task again after a fault: when it gives up, how it waits, how
 * a stop ends it, and the task group that restarts its tasks. The rate and delay cases go through
 * RunIn with a FakeWorld, whose clock moves only when the task moves it and whose sleeps are
 * merely recorded. Giving up there throws GaveUp, which FaultEvery turns into an Outcome. The
 * other Run and Tasks cases use the real clock and threads, and the threaded ones order their
 * steps with promises, a latch and stop tokens.
 */
#include "services/sturdix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/time_text.h"

namespace qm::services {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Thrown by the fake give-up hook so that control leaves RunIn and comes back to the test. It does
// not derive from std::exception, so a handler for that type cannot take it.
struct GaveUp {
  std::string message;
};

// A simulated clock: the task under test moves it forward before each fault,
// so minutes of faults run in microseconds.
struct FakeWorld {
  system_clock::time_point now = system_clock::time_point() + std::chrono::hours(24 * 365 * 50);
  std::vector<std::chrono::nanoseconds> sleeps;

  internal::Environment Env() {
    // The lambdas hold this FakeWorld by pointer, so it must outlive the run. A recorded sleep
    // does not advance now.
    return internal::Environment{
        [this] { return now; },
        [this](std::chrono::nanoseconds d, std::stop_token) { sleeps.push_back(d); },
        [](const std::string& message) { throw GaveUp{message}; },
    };
  }
};

// Runs a task that faults every `period` until it has been called `calls` times
// (then returns). Returns the call count at which the runner gave up, if it did.
struct Outcome {
  std::int64_t calls = 0;
  std::optional<std::string> gave_up;
  // What RunIn returned; it stays -1 when GaveUp leaves RunIn before the assignment.
  std::int64_t caught = -1;
};
Outcome FaultEvery(std::chrono::nanoseconds period, std::int64_t calls, const RunOptions* options,
                   FakeWorld& world) {
  Outcome out;
  try {
    out.caught = internal::RunIn(
        {},
        [&](std::stop_token) {
          // Counted through a reference, so the number survives GaveUp. With calls at 1000, the
          // 1000th call returns after 999 faults.
          if (++out.calls == calls) return;
          // Time moves before the throw, so with a 100 ms period fault n falls n * 100 ms after
          // the start.
          world.now += period;
          throw std::runtime_error("boom");
        },
        options, world.Env());
  } catch (const GaveUp& g) {
    out.gave_up = g.message;
  }
  return out;
}

TEST(Run, NormalReturnEndsTheRun) {
  int calls = 0;
  EXPECT_EQ(services::Run({}, [&](std::stop_token) { ++calls; }), 0);
  EXPECT_EQ(calls, 1);
}

// With a 5 s timeout the end comes at 1.1 s + 5 s = 6.1 s, the 61st fault; with 1 s it comes at
// 2.1 s, the 21st. Null and zeroed options end at the same fault as an explicit 1/s and 1 s, which
// pins the defaults.
TEST(Run, GivesUpOnlyAfterTheRateStaysAboveTheLimitForTheTimeout) {
  const RunOptions agent{1.0, 5s, false, 0ns};
  const RunOptions zeros{};
  const RunOptions one_second{1.0, 1s, false, 0ns};
  const RunOptions generous{20.0, 5s, false, 0ns};
  const struct {
    const char* name;
    const RunOptions* options;
    std::chrono::nanoseconds period;
    std::int64_t gives_up_at;  // 0: never (runs 1000 calls)
  } cases[] = {
      // Faults every 100 ms: the average (10/s) is above 1/s from the 11th fault
      // on (at 1.1 s); the first fault at or after 1.1 s + timeout ends it.
      {"agent options", &agent, 100ms, 61},          {"no options", nullptr, 100ms, 21},
      {"zero rate and timeout", &zeros, 100ms, 21},  {"explicit defaults", &one_second, 100ms, 21},
      {"rate below the limit", &generous, 100ms, 0}, {"one fault per two seconds", &agent, 2s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    const system_clock::time_point start = world.now;
    // A case that must give up gets far more calls than it needs, so a runner that never gives up
    // still finishes and fails the assertion below.
    const Outcome out = FaultEvery(c.period, c.gives_up_at ? 1'000'000 : 1000, c.options, world);
    if (c.gives_up_at == 0) {
      EXPECT_FALSE(out.gave_up);
      EXPECT_EQ(out.caught, 999);
      continue;
    }
    ASSERT_TRUE(out.gave_up);
    EXPECT_EQ(out.calls, c.gives_up_at);
    // The reported time is when the rate first went over the limit, 1.1 s after the start, not the
    // first fault or the moment of giving up.
    EXPECT_EQ(*out.gave_up, "giving up after " + std::to_string(c.gives_up_at) +
                                " errors at 10.00/sec since " + FormatTime(start + 1100ms));
  }
}

TEST(Run, TenQuickFaultsNeverGiveUpAndArePrintedWithAStack) {
  const RunOptions options{1.0, 5s, true, 0ns};
  int calls = 0;
  ::testing::internal::CaptureStderr();
  const std::int64_t caught = services::Run(
      {},
      [&](std::stop_token) {
        if (++calls <= 10) throw std::runtime_error("fault " + std::to_string(calls));
      },
      &options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(caught, 10);
  EXPECT_EQ(calls, 11);
  std::size_t entries = 0;
  // The search resumes one past the last match, so a missing or doubled log entry changes the
  // count.
  for (std::size_t at = err.find("[sturdix] "); at != std::string::npos;
       at = err.find("[sturdix] ", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 10u);
  // Frame 0 has to start on the line right after the message.
  EXPECT_NE(err.find("[sturdix] fault 1\n#0 "), std::string::npos) << err;
  EXPECT_NE(err.find("qm::services::Run"), std::string::npos) << err;
}

TEST(Run, RetryDelayAndOptionsAreFixedAtStart) {
  FakeWorld world;
  RunOptions options{1.0, 5s, false, 250ms};
  int calls = 0;
  (void)internal::RunIn(
      {},
      [&](std::stop_token) {
        options.RetryDelay = 0ns;  // too late: Run took its copy
        if (++calls <= 3) throw 1;
      },
      &options, world.Env());
  // The first call zeroes the caller's RetryDelay before the first fault, yet the three faults
  // still wait 250 ms each.
  EXPECT_EQ(world.sleeps, std::vector<std::chrono::nanoseconds>(3, 250ms));

  world.sleeps.clear();
  // A negative delay must skip the sleep hook altogether, not pass it a negative duration.
  const RunOptions negative{1.0, 5s, false, -1s};
  calls = 0;
  (void)internal::RunIn(
      {},
      [&](std::stop_token) {
        if (++calls <= 3) throw 1;
      },
      &negative, world.Env());
  EXPECT_TRUE(world.sleeps.empty());
}

TEST(FaultValue, NamesWhatWasThrown) {
  // Taking the argument by value makes a string literal decay, so "literal" is thrown as a const
  // char* and not as an array or a std::string.
  auto value = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return internal::FaultValue(std::current_exception());
    }
  };
  EXPECT_EQ(value(std::logic_error("Config not set")), "Config not set");
  EXPECT_EQ(value(std::string("text")), "text");
  EXPECT_EQ(value("literal"), "literal");
  EXPECT_EQ(value(42), "unknown fault (not a std::exception)");
}

TEST(Run, AStopEndsTheRunInsteadOfARetry) {
  // The hour is real time here: a stop that failed to cut the delay short would hang the test
  // instead of passing slowly.
  const RunOptions slow_retry{1.0, 5s, false, 1h};
  {
    // A fault after the stop request: not called again.
    std::stop_source stop;
    int calls = 0;
    EXPECT_EQ(services::Run(
                  stop.get_token(),
                  [&](std::stop_token) {
                    ++calls;
                    // The stop comes before the throw, so the fault is still counted in the result
                    // but no second call follows.
                    stop.request_stop();
                    throw std::runtime_error("stopping");
                  },
                  &slow_retry),
              1);
    EXPECT_EQ(calls, 1);
  }
  {
    // A stop during the retry delay cuts it short.
    std::stop_source stop;
    std::promise<void> faulted;
    // Declared after stop and faulted, so the thread is joined before either is destroyed.
    std::jthread stopper([&] {
      faulted.get_future().wait();
      stop.request_stop();
    });
    int calls = 0;
    EXPECT_EQ(services::Run(
                  stop.get_token(),
                  [&](std::stop_token) {
                    // Only the first call may set the promise, since a second set_value would
                    // throw. The stop can land before the throw or during the delay; one call is
                    // right either way.
                    if (++calls == 1) faulted.set_value();
                    throw std::runtime_error("again");
                  },
                  &slow_retry),
              1);
    EXPECT_EQ(calls, 1);
  }
}

TEST(Tasks, GoRobustRunsEachTaskOnItsOwnThreadAndRestartsIt) {
  std::promise<std::thread::id> done;
  int calls = 0;  // only the task's thread touches it
  {
    // The inner scope joins the task's thread before calls is read below, which is why a plain int
    // is enough.
    Tasks tasks(RunOptions{1.0, 5s, false, 0ns});
    tasks.GoRobust([&](std::stop_token) {
      if (++calls < 3) throw std::runtime_error("again");
      done.set_value(std::this_thread::get_id());
    });
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_NE(finished.get(), std::this_thread::get_id());
  }
  EXPECT_EQ(calls, 3);
}

TEST(Tasks, StopReachesRunningAndLaterTasksAndDestructionJoinsThem) {
  // Nothing sends on this channel, so a task blocked in Recv can leave only through its stop
  // token.
  Chan<int> never(0);
  std::atomic<int> ended{0};
  std::atomic<bool> late_saw_stop{false};
  std::latch started(3);
  {
    Tasks tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.GoRobust([&](std::stop_token stop) {
        started.count_down();
        EXPECT_EQ(never.Recv(stop), std::nullopt);  // returns only on the stop
        ++ended;
      });
    }
    // Waits until the three tasks are inside their bodies; otherwise the stop could reach one that
    // has not started yet.
    started.wait();
    EXPECT_EQ(tasks.Running(), 3u);
    tasks.RequestStop();
    // A task added after the stop is still called, with a token that already reports the stop.
    tasks.GoRobust([&](std::stop_token stop) { late_saw_stop = stop.stop_requested(); },
                   RunOptions{});
  }  // ~Tasks joins all four
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(late_saw_stop);
}

TEST(RunDeathTest, GivingUpEndsTheProcessWithTheReason) {
  // The threadsafe style runs the death test in a freshly executed copy of the test binary, not in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RunOptions options{1.0, 1s, false, 0ns};
  EXPECT_EXIT(services::Run(
                  {},
                  [](std::stop_token) {
                    // The sleep keeps the rate at or below 100 faults per second, still far above
                    // the limit of 1, so the run ends soon after the timeout.
                    std::this_thread::sleep_for(10ms);
                    throw std::runtime_error("always");
                  },
                  &options),
              ::testing::ExitedWithCode(1),
              "giving up after [0-9]+ errors at [0-9]+\\.[0-9]{2}/sec since "
              "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ [-+][0-9]{4} ");
}

}  // namespace
}  // namespace qm::services
