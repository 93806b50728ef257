// Package afd (adaptive fault detection): the hold signal, what the hold detector
// (hold.h) is fed from the INFO polls of a server.
//
// Each poll hands in plain values: when its first request went out (on the
// agent's steady clock and its wall clock) and when the last reply came back, the
// server's command counter, the longest single command since the previous poll
// (longest_call.h) and the server's own clock when it answered, and how the poll
// ended. Out comes at most one LittleObservation:
//
// - Seconds: how long the server held everyone up, when two witnesses agree that
//   it did; 0 otherwise. The witnesses: one command that ran at least kMinHold
//   (the server timed it), or a poll that waited at least kMinWaitHold and whose
//   answer the server's own clock dates that much later than usual (so the agent
//   being slow to read, or the network, is not taken for the server).
// - Concurrency (Little's law, L = lambda * W): the requests held up, estimated
//   as the previous observation's throughput times the hold. Shorter holds keep a
//   small value below 8 (in proportion to the hold).
// - Throughput: commands per second between the last two answered polls, on the
//   agent's own clock (reply to reply).
//
// A heavier command mix, a rate that steps tenfold, a pipeline that drains or a
// client that stops change the throughput but hold nobody up: none of them is a
// hold.
//
// A poll the server did not answer (a read or connect timeout, or BUSY while a
// script runs too long) is not an observation: its wait carries over to the poll
// that is answered next, whose late reply is then the evidence of the whole stall.
// A poll that failed otherwise (the server refused the connection, reset it,
// answered with another error) is a connection problem, not a stall: the signal
// starts afresh.
//
// Not locked: one task owns a signal.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "telemetry/records.h"

namespace qm::afd {

// The shortest hold that is a stall (see docs/fault-detection.md for the figures
// behind both): one the server timed as a single command, and one only the wait
// shows (a frozen process; a host too busy to run the server for a while looks
// the same and stays under this).
inline constexpr double kMinHold = 0.25;
inline constexpr double kMinWaitHold = 0.5;

enum class PollOutcome {
  kAnswered,  // the server sent its reports
  kNoAnswer,  // the server kept a request past its deadline, or answered BUSY
  kFailed,    // refused, reset, or an error reply
};

struct Poll {
  PollOutcome outcome = PollOutcome::kAnswered;
  double sent = 0;      // steady-clock seconds when the poll's first request went out
  double answered = 0;  // steady-clock seconds when its last reply came (or it gave up)
  double commands = 0;  // the server's command counter (answered polls)
  // The longest single command since the previous poll, in seconds (LongestCall);
  // NaN when unknown.
  double longestCall = kUnknown;
  // The server's clock when it answered (server_time_usec, in seconds), and the
  // agent's wall clock when the poll's first request went out; NaN when unknown.
  double serverTime = kUnknown;
  double sentWall = kUnknown;
  telemetry::Ts tick{};  // the time of the tick that started the poll

  static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
};

class StallSignal {
 public:
  // The observation this poll gives, or nullopt: a failed or unanswered poll, the
  // first answered one (nothing to compare with), a counter that went back (a
  // restart or a statistics reset), and the first poll after a hold when it comes
  // less than half a second after it (the tick that queued up while the reply was
  // late: it would measure the burst of held-up requests, not a rate; the next
  // poll covers its time).
  std::optional<telemetry::LittleObservation> Add(const Poll& p);

 private:
  // How much later than usual the server dated its answer to a request sent at
  // `sent_wall`; NaN when that cannot be told. Learns the usual lag from answers
  // that came at once.
  double ServerLate(double sent_wall, double server_time, double wait);

  bool have_prev_ = false;
  double prev_answered_ = 0;  // reply time of the last observation's poll
  double prev_commands_ = 0;
  double last_reply_ = 0;    // reply time of the last answered poll, skipped or not
  double rate_ = -1;         // the last observation's throughput; -1: none yet
  bool after_hold_ = false;  // the last observation was held up
  std::optional<double> unanswered_since_;
  double unanswered_since_wall_ = 0;
  telemetry::Ts unanswered_tick_;
  double unanswered_until_ = 0;  // when the last unanswered poll ended
  // The server's clock minus the agent's at the request, for the last answers
  // that came at once: its least is the usual lag (clock offset plus transit).
  std::array<double, 32> lags_{};
  std::size_t lag_count_ = 0;
  std::size_t lag_next_ = 0;
};

}  // namespace qm::afd
