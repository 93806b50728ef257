#include "afd/stall_signal.h"

#include <algorithm>
#include <cmath>

namespace qm::afd {
namespace {

// A poll answered sooner than this after the previous observation measures a
// burst rather than a rate.
constexpr double kMinSpan = 0.5;

// Below kMinHold the concurrency stays under this many requests, beneath the stall
// detector's minimum of 8.4.
constexpr double kMaxUnheld = 8;

}  // namespace

std::optional<telemetry::LittleObservation> StallSignal::Add(const Poll& p) {
  switch (p.outcome) {
    case PollOutcome::kFailed:
      // The server is down or refuses us: a connection problem, and whatever it
      // did meanwhile is unknown.
      *this = StallSignal();
      return std::nullopt;
    case PollOutcome::kNoAnswer:
      if (!unanswered_since_) {
        unanswered_since_ = p.sent;
        unanswered_tick_ = p.tick;
      }
      return std::nullopt;
    case PollOutcome::kAnswered:
      break;
  }
  // A late reply ends the wait that began with the first unanswered request.
  const double sent = unanswered_since_.value_or(p.sent);
  const telemetry::Ts tick = unanswered_since_ ? unanswered_tick_ : p.tick;
  unanswered_since_.reset();
  const double wait = p.answered - sent;
  const double quiet_before = have_prev_ ? std::max(0.0, sent - last_reply_) : 0;
  last_reply_ = p.answered;

  if (!have_prev_ || !(p.commands >= prev_commands_)) {
    // Nothing to compare with, or the counter went back (a restart, a reset of
    // the statistics): this poll is the new start.
    have_prev_ = true;
    prev_answered_ = p.answered;
    prev_commands_ = p.commands;
    prev_micros_ = p.commandMicros;
    rate_ = -1;
    after_hold_ = false;
    return std::nullopt;
  }
  const double span = p.answered - prev_answered_;
  // The tick that queued up while a reply was late comes at once after it.
  const bool queued_tick = after_hold_ && span < kMinSpan && wait < kMinHold;
  after_hold_ = false;
  if (queued_tick || !(span > 0)) return std::nullopt;

  const double throughput = (p.commands - prev_commands_) / span;
  // Time in commands beyond the usual share: a long command holds everyone up
  // even when the poll itself was sent just after it ended.
  double busy = std::nan("");
  double beyond_usual = 0;
  if (std::isfinite(p.commandMicros) && std::isfinite(prev_micros_) &&
      p.commandMicros >= prev_micros_) {
    busy = (p.commandMicros - prev_micros_) / 1e6;
    // The usual share applies only to the time the server was working: the time
    // beyond it, x, solves busy = x + share * (span - x). (A share above one half
    // is taken as one half, so that a saturated server cannot blow it up.)
    if (rate_ >= 0) beyond_usual = (busy - busy_share_ * span) / (1 - std::min(busy_share_, 0.5));
  }
  prev_answered_ = p.answered;
  prev_commands_ = p.commands;
  prev_micros_ = p.commandMicros;

  const double hold = std::max(wait, beyond_usual);
  const bool held = hold >= kMinHold;
  // The rate at which requests came before this poll; the first observation has
  // only its own.
  const double arrivals = rate_ >= 0 ? rate_ : throughput;
  rate_ = throughput;
  if (std::isfinite(busy)) busy_share_ = std::clamp(busy / span, 0.0, 1.0);

  // A healthy server's concurrency keeps its small, jittery Little's-law value, at
  // most kMaxUnheld: the concurrency models need values on both sides of their
  // prediction to forget a stall (their error above it changes only with values
  // above it), and jitter below the floor can never reach the detector's minimum.
  telemetry::LittleObservation o{
      .Throughput = throughput,
      .Concurrency = std::min(arrivals * hold, kMaxUnheld * hold / kMinHold),
      .Timestamp = tick,
      .Seconds = 0};
  if (held) {
    after_hold_ = true;
    o.Concurrency = arrivals * hold;
    // A long command that covers the wait says exactly how long the server stood
    // still. Otherwise it went quiet somewhere between the last reply and this
    // poll's request: half that time is the best guess.
    const double by_wait = wait + quiet_before / 2;
    o.Seconds = std::min(span, beyond_usual >= wait ? beyond_usual : by_wait);
  }
  return o;
}

}  // namespace qm::afd
