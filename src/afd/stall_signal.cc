#include "afd/stall_signal.h"

#include <algorithm>
#include <cmath>

namespace qm::afd {
namespace {

// A poll answered sooner than this after the previous observation measures a
// burst rather than a rate.
constexpr double kMinSpan = 0.5;

// A hold too short to be a stall keeps the concurrency under this many requests.
constexpr double kMaxUnheld = 8;

}  // namespace

double StallSignal::ServerLate(double sent_wall, double server_time, double wait) {
  const double lag = server_time - sent_wall;
  if (!std::isfinite(lag)) return std::nan("");
  double usual = std::nan("");
  for (std::size_t i = 0; i < lag_count_; ++i)
    usual = i == 0 ? lags_[i] : std::min(usual, lags_[i]);
  if (wait < kMinHold) {
    // An answer that came at once: its lag is a usual one. The least of the last
    // few follows a clock that drifts or is set, and outlives the jitter.
    lags_[lag_next_] = lag;
    lag_next_ = (lag_next_ + 1) % lags_.size();
    lag_count_ = std::min(lag_count_ + 1, lags_.size());
  }
  return lag - usual;
}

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
        unanswered_since_wall_ = p.sentWall;
        unanswered_tick_ = p.tick;
      }
      unanswered_until_ = p.answered;
      return std::nullopt;
    case PollOutcome::kAnswered:
      break;
  }
  // A late reply ends the wait that began with the first unanswered request.
  const double sent = unanswered_since_.value_or(p.sent);
  const double sent_wall = unanswered_since_ ? unanswered_since_wall_ : p.sentWall;
  const telemetry::Ts tick = unanswered_since_ ? unanswered_tick_ : p.tick;
  // After the last unanswered poll (a BUSY answer comes at once, a second before
  // this request) the server was still held; by this request it may long have been
  // free. Like the quiet time before a stall, that gap counts half.
  const double gap_after = unanswered_since_ ? std::max(0.0, p.sent - unanswered_until_) : 0;
  unanswered_since_.reset();
  const double wait = p.answered - sent;
  const double quiet_before = have_prev_ ? std::max(0.0, sent - last_reply_) : 0;
  last_reply_ = p.answered;
  const double server_late = ServerLate(sent_wall, p.serverTime, wait);

  if (!have_prev_ || !(p.commands >= prev_commands_)) {
    // Nothing to compare with, or the counter went back (a restart, a reset of
    // the statistics): this poll is the new start.
    have_prev_ = true;
    prev_answered_ = p.answered;
    prev_commands_ = p.commands;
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
  prev_answered_ = p.answered;
  prev_commands_ = p.commands;

  // The poll's wait counts as far as the server's clock confirms it; without that
  // clock (an old server, the first polls) the wait alone.
  const double confirmed_wait = std::isfinite(server_late) ? std::min(wait, server_late) : wait;
  const double longest_call = std::isfinite(p.longestCall) ? p.longestCall : 0;
  const double hold = std::max(confirmed_wait, longest_call);
  const bool held = longest_call >= kMinHold || confirmed_wait >= kMinWaitHold;
  // The rate at which requests came before this poll; the first observation has
  // only its own.
  const double arrivals = rate_ >= 0 ? rate_ : throughput;
  rate_ = throughput;

  // A healthy server's concurrency keeps its small, jittery Little's-law value, at
  // most kMaxUnheld, which the pile-up detector's threshold never reaches.
  telemetry::LittleObservation o{
      .Throughput = throughput,
      .Concurrency = std::min(arrivals * hold, kMaxUnheld * hold / kMinWaitHold),
      .Timestamp = tick,
      .Seconds = 0};
  if (held) {
    after_hold_ = true;
    o.Concurrency = arrivals * hold;
    // A long command that explains the wait (what the poll waited beyond it is
    // below the floor: the requests queued behind it) says how long the server
    // stood still. Otherwise it went quiet somewhere between the last reply and
    // this poll's request: half that time is the best guess.
    const double held_for = wait - gap_after / 2;
    const bool command_explains = longest_call >= kMinHold && longest_call + kMinHold >= held_for;
    const double by_wait = held_for + quiet_before / 2;
    o.Seconds = std::min(span, command_explains ? std::max(longest_call, held_for) : by_wait);
  }
  return o;
}

}  // namespace qm::afd
