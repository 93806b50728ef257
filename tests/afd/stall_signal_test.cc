#include "afd/stall_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "afd/front.h"

namespace qm::afd {
namespace {

// A server seen by one-second polls: `rate` commands per second, each taking
// `micros_per_command`, a poll answered `wait` seconds after it was sent. The
// server's clock runs `kServerClock` seconds ahead of the agent's steady clock and
// dates each answer; the agent's wall clock runs `kAgentWall` ahead. The clock and
// the counters only move forward through the calls.
class Server {
 public:
  static constexpr double kAgentWall = 1.8e9;
  static constexpr double kServerClock = 1.8e9 + 0.37;

  double rate = 3000;
  double micros_per_command = 2;
  bool has_clock = true;  // the server reports server_time_usec

  // A poll sent one second after the previous one was sent, answered after `wait`.
  Poll Answered(double wait = 0.0003) { return Next(PollOutcome::kAnswered, wait); }
  Poll Unanswered(double wait) { return Next(PollOutcome::kNoAnswer, wait); }
  Poll Failed() { return Next(PollOutcome::kFailed, 0.0001); }
  // The server answers at once, the agent reads the reply `wait` later (it was
  // not scheduled, or the network was slow).
  Poll ReadLate(double wait) {
    Poll p = Next(PollOutcome::kAnswered, wait);
    p.serverTime = Clock(p.sent + 0.0002);
    return p;
  }

  // The server stands still for `seconds` from `into` seconds after the last poll
  // was sent; a long command when `command` is true (the server times it). The
  // poll's reply comes `behind` after the end (queued behind other requests).
  // Returns the poll whose reply waits for the end.
  Poll Stall(double into, double seconds, bool command, double behind = 0) {
    const double start = sent_ + into;
    const double end = start + seconds + behind;
    // Work until the stall, then nothing; the next poll waits for its end.
    Run(start);
    if (command && std::isfinite(longest_)) longest_ = seconds;
    now_ = end;
    sent_ += std::ceil(into + 1e-9);
    const Poll held = Make(PollOutcome::kAnswered, sent_, end);
    // The ticks during the stall are lost; the next one comes after its end.
    sent_ += std::floor(end - sent_);
    return held;
  }

  // A poll sent `after` seconds after the previous one was sent, ended `wait` later.
  Poll After(double after, PollOutcome outcome, double wait) {
    sent_ += after;
    Run(sent_ + wait);
    return Make(outcome, sent_, sent_ + wait);
  }
  // The next poll's longest call since the previous one.
  void LongestCall(double seconds) { longest_ = seconds; }

  // A poll of the tick that queued up while the last reply was late.
  Poll Queued() {
    commands_ += 40;
    return Make(PollOutcome::kAnswered, now_ + 0.0001, now_ + 0.0004);
  }

  void ResetCounters() { commands_ = 0; }

 private:
  Poll Next(PollOutcome outcome, double wait) {
    sent_ += 1;
    Run(sent_ + wait);
    return Make(outcome, sent_, sent_ + wait);
  }
  Poll Make(PollOutcome outcome, double sent, double answered) {
    Poll p{.outcome = outcome,
           .sent = sent,
           .answered = answered,
           .commands = commands_,
           .longestCall = longest_,
           .serverTime = Clock(answered - 0.0001),
           .sentWall = sent + kAgentWall,
           .tick = Tick()};
    longest_ = micros_per_command / 1e6;
    return p;
  }
  void Run(double until) {
    if (until <= now_) return;
    commands_ += rate * (until - now_);
    now_ = until;
  }
  double Clock(double steady) const { return has_clock ? steady + kServerClock : Poll::kUnknown; }
  telemetry::Ts Tick() const { return static_cast<std::uint32_t>(1765000000 + sent_); }

  double sent_ = 1000;
  double now_ = 1000;
  double commands_ = 5000;
  double longest_ = 0.000002;
};

TEST(StallSignalTest, AHealthyServerHoldsNobodyUp) {
  Server server;
  StallSignal signal;
  EXPECT_FALSE(signal.Add(server.Answered()));  // nothing to compare with yet
  // Waits below the floor, such as a busy host's scheduling delays, are no hold.
  for (double wait : {0.0003, 0.05, 0.2, 0.0003}) {
    SCOPED_TRACE(wait);
    auto o = signal.Add(server.Answered(wait));
    ASSERT_TRUE(o);
    EXPECT_NEAR(o->Throughput, 3000, 3000 * 0.25);
    // Little's law on the part of the wait the server's clock confirms, while it
    // stays small.
    EXPECT_NEAR(o->Concurrency, std::min(3000 * wait, 16 * wait), 16 * 0.001);
    EXPECT_LT(o->Concurrency, 8);
    EXPECT_EQ(o->Seconds, 0);
  }
  // A tenfold fall or rise of the load changes the throughput only.
  for (double rate : {300.0, 30000.0}) {
    server.rate = rate;
    (void)signal.Add(server.Answered());
    auto o = signal.Add(server.Answered());
    ASSERT_TRUE(o);
    EXPECT_NEAR(o->Throughput, rate, rate * 0.01);
    EXPECT_LT(o->Concurrency, 1);
  }
}

TEST(StallSignalTest, AStallGivesOneObservationWithItsRequestsAndDuration) {
  struct Case {
    const char* name;
    double into;        // seconds after the last poll's request
    double length;      // seconds
    bool command;       // a long command (its time shows) or a frozen process
    double min_held;    // the least hold the signal must see
    double behind = 0;  // the reply's wait after the end
  };
  const Case cases[] = {
      {"long command caught by the poll", 0.4, 3, true, 3},
      {"long command ending just after a poll went out", 0.05, 1, true, 1},
      {"long command, the reply queued behind others", 0.01, 1, true, 1, 0.02},
      {"frozen process caught early", 0.1, 5, false, 4.1},
      {"frozen process caught late", 0.95, 5, false, 4.9},
      {"short freeze", 0.6, 1, false, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    StallSignal signal;
    for (int i = 0; i < 5; ++i) (void)signal.Add(server.Answered());
    auto o = signal.Add(server.Stall(c.into, c.length, c.command, c.behind));
    ASSERT_TRUE(o);
    EXPECT_LT(o->Throughput, 3000 * 0.9);
    // Little's law: the requests of the rate before the stall, held that long.
    EXPECT_GE(o->Concurrency, 3000 * c.min_held * 0.99);
    EXPECT_LE(o->Concurrency, 3000 * (c.length + c.behind) * 1.01);
    // Exact when a long command explains the wait; within half a poll otherwise.
    EXPECT_NEAR(o->Seconds, c.length, c.command ? 0.03 : 0.5);
    // The queued tick gives nothing; the next poll sees a healthy server again.
    EXPECT_FALSE(signal.Add(server.Queued()));
    auto after = signal.Add(server.Answered());
    ASSERT_TRUE(after);
    EXPECT_LT(after->Concurrency, 1);
    EXPECT_EQ(after->Seconds, 0);
  }
}

// The floors: a command the server timed counts from 0.25 s, a wait alone from
// 0.5 s (a host too busy to run the server looks like a short freeze).
TEST(StallSignalTest, HoldsBelowTheFloorsAreNoStall) {
  struct Case {
    const char* name;
    double into, length;
    bool command;
    bool held;
  };
  const Case cases[] = {
      {"0.2 s command", 0.5, 0.2, true, false},
      {"0.3 s command, poll not held", 0.1, 0.3, true, true},
      {"1 s freeze, poll held 0.3 s", 0.3, 1, false, false},
      {"1 s freeze, poll held 0.55 s", 0.55, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    StallSignal signal;
    for (int i = 0; i < 5; ++i) (void)signal.Add(server.Answered());
    auto o = signal.Add(server.Stall(c.into, c.length, c.command));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Seconds > 0, c.held);
    EXPECT_LT(o->Concurrency, c.held ? 1e9 : 8);
  }
}

TEST(StallSignalTest, UnansweredPollsCarryTheirWaitToTheLateReply) {
  Server server;
  StallSignal signal;
  for (int i = 0; i < 3; ++i) (void)signal.Add(server.Answered());
  const Poll first = server.Unanswered(5);
  EXPECT_FALSE(signal.Add(first));
  EXPECT_FALSE(signal.Add(server.Unanswered(5)));
  auto o = signal.Add(server.Answered(3.5));
  ASSERT_TRUE(o);
  // Held from the first unanswered request: 2 s + 3.5 s, stamped with its tick.
  EXPECT_EQ(o->Timestamp, first.tick);
  EXPECT_NEAR(o->Concurrency, 3000 * 5.5, 3000 * 0.01);
  EXPECT_NEAR(o->Seconds, 5.5 + 0.5, 0.01);
}

// A script past the server's busy threshold: the polls meanwhile are answered BUSY
// (at once, a second apart) and the first poll after its end is answered at once.
// The server was held until the script ended, not until that answer: the gap after
// the last BUSY counts half, and the script's own time explains the rest.
TEST(StallSignalTest, ABusyScriptLastsItsOwnTimeNotUntilTheNextPoll) {
  Server server;
  StallSignal signal;
  for (int i = 0; i < 3; ++i) (void)signal.Add(server.Answered());
  // The script starts 0.3 s after the last request and runs 6.72 s. The next
  // request waits for the busy threshold (5 s into the script), the next two get
  // BUSY at once, the last of them 0.02 s before the script ends.
  const Poll first = server.Unanswered(4.3);  // sent at +1.0, BUSY at +5.3
  EXPECT_FALSE(signal.Add(first));
  EXPECT_FALSE(signal.Add(server.After(5.0, PollOutcome::kNoAnswer, 0.0003)));  // +6.0
  EXPECT_FALSE(signal.Add(server.After(1.0, PollOutcome::kNoAnswer, 0.0003)));  // +7.0
  server.LongestCall(6.72);
  auto o = signal.Add(server.After(1.0, PollOutcome::kAnswered, 0.0003));  // +8.0
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Timestamp, first.tick);
  EXPECT_NEAR(o->Seconds, 6.72, 0.01);  // was 7.5: the wait to +8.0 and half the quiet
}

TEST(StallSignalTest, FailuresAndRestartsStartAfresh) {
  Server server;
  StallSignal signal;
  for (int i = 0; i < 3; ++i) (void)signal.Add(server.Answered());
  // Refused while down: no observation, and an unanswered poll before it is
  // forgotten.
  EXPECT_FALSE(signal.Add(server.Unanswered(5)));
  EXPECT_FALSE(signal.Add(server.Failed()));
  EXPECT_FALSE(signal.Add(server.Answered()));
  auto o = signal.Add(server.Answered());
  ASSERT_TRUE(o);
  EXPECT_LT(o->Concurrency, 1);
  // A counter that went back (a restarted server) is a new start too.
  server.ResetCounters();
  EXPECT_FALSE(signal.Add(server.Answered()));
  EXPECT_TRUE(signal.Add(server.Answered()));
}

// A wait the server's clock does not confirm is the agent's own delay: the server
// answered at once. Without that clock the wait alone counts.
TEST(StallSignalTest, AWaitCountsAsFarAsTheServersClockConfirmsIt) {
  struct Case {
    const char* name;
    bool has_clock;
    double wait;
    double seconds;  // 0: not held
  };
  const Case cases[] = {
      {"read 0.5 s late", true, 0.5, 0},
      {"read 3 s late", true, 3, 0},
      {"read 0.5 s late, no server clock", false, 0.5, 0.5 + 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.has_clock = c.has_clock;
    StallSignal signal;
    for (int i = 0; i < 5; ++i) (void)signal.Add(server.Answered());
    auto o = signal.Add(server.ReadLate(c.wait));
    ASSERT_TRUE(o);
    EXPECT_NEAR(o->Seconds, c.seconds, 0.01);
  }
}

TEST(StallSignalTest, WithoutCommandTimesOnlyTheWaitCounts) {
  Server server;
  server.micros_per_command = std::nan("");
  StallSignal signal;
  for (int i = 0; i < 3; ++i) (void)signal.Add(server.Answered());
  auto o = signal.Add(server.Stall(0.5, 2, true));
  ASSERT_TRUE(o);
  EXPECT_NEAR(o->Concurrency, 3000 * 1.5, 3000 * 0.01);
}

// The signal and the hold detector together: an hour of load that rises and falls
// tenfold, bursts and jitter raise nothing; then each stall raises one fault whose
// Duration is the stall's length, also a short one four minutes after a long one.
TEST(StallSignalTest, TheHoldDetectorFiresOnStallsOnly) {
  Server server;
  StallSignal signal;
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"hold"}));
  std::uint64_t noise = 7;
  auto jitter = [&noise] {
    noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((noise >> 33) % 1000) / 1000.0;
  };
  // A healthy poll: 0.3 to 1.3 ms, and up to 0.2 s now and then (a busy host).
  auto poll = [&](int i) {
    const double wait = i % 37 == 0 ? 0.2 * jitter() : 0.0003 + 0.001 * jitter();
    if (auto o = signal.Add(server.Answered(wait))) {
      ASSERT_FALSE(fd.AddObservation(*o)) << "poll " << i;
    }
  };
  const double rates[] = {3000, 30000, 3000, 300, 3000, 20000, 2000, 20000, 2000};
  for (int i = 0; i < 3600; ++i) {
    server.rate = rates[(i / 120) % 9] * (0.97 + 0.06 * jitter());
    ASSERT_NO_FATAL_FAILURE(poll(i));
  }
  server.rate = 3000;
  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(poll(i));
  int n = 0;
  for (double length : {1.0, 10.0, 1.0, 3.0}) {
    SCOPED_TRACE(::testing::Message() << "stall " << ++n << ", " << length << " s");
    auto o = signal.Add(server.Stall(0.3, length, true));
    ASSERT_TRUE(o);
    EXPECT_TRUE(fd.AddObservation(*o));
    ASSERT_EQ(fd.UnrecordedFaults().size(), 1u);
    EXPECT_FALSE(signal.Add(server.Queued()));
    EXPECT_FALSE(fd.AddObservation(*signal.Add(server.Answered())));
    const std::vector<EventPtr> ended = fd.EndedFaults();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(ended[0]->Duration, length, 0.01);
    EXPECT_EQ(ended[0]->Category, "hold");
    for (int i = 0; i < 240; ++i) ASSERT_NO_FATAL_FAILURE(poll(i));
  }
}

}  // namespace
}  // namespace qm::afd
