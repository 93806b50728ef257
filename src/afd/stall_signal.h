// Package afd (adaptive fault detection): the stall signal, what the stall
// detector is fed from the INFO polls of a server.
//
// Each poll hands in plain values: when its first request went out and when the
// last reply came back (seconds on a steady clock), the server's command counter
// and its total time spent in commands, and how the poll ended. Out comes at most
// one LittleObservation:
//
// - Throughput: commands per second between the last two answered polls, on the
//   agent's own clock (reply to reply), so a poll held up by the server covers the
//   whole time it waited.
// - Concurrency (Little's law, L = lambda * W): the requests held up by the
//   server, estimated as the previous observation's throughput times the time the
//   server held them: the longer of the poll's own wait and the time spent in
//   commands beyond the previous observation's share. Holds of less than kMinHold
//   are the normal jitter of a busy host: their concurrency is capped below 8 (in
//   proportion to the hold), under the stall detector's minimum, so a healthy
//   server's concurrency is a small jittery value that never makes a stall.
// - Seconds: how long the server stood still, for the Duration of a stall event.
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

#include <cstdint>
#include <optional>

#include "telemetry/records.h"

namespace qm::afd {

// Holds shorter than this are not stall evidence (see docs/fault-detection.md for
// the figures behind it).
inline constexpr double kMinHold = 0.25;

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
  // The server's total time in commands, in microseconds (answered polls); NaN
  // when the server did not report it.
  double commandMicros = 0;
  telemetry::Ts tick{};  // the time of the tick that started the poll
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
  bool have_prev_ = false;
  double prev_answered_ = 0;  // reply time of the last observation's poll
  double prev_commands_ = 0;
  double prev_micros_ = 0;
  double last_reply_ = 0;    // reply time of the last answered poll, skipped or not
  double rate_ = -1;         // the last observation's throughput; -1: none yet
  double busy_share_ = 0;    // the last observation's share of time spent in commands
  bool after_hold_ = false;  // the last observation was held up
  std::optional<double> unanswered_since_;
  telemetry::Ts unanswered_tick_;
};

}  // namespace qm::afd
