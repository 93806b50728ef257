/*
 * Walks a Redis keyspace a little on each tick and sends one sample per finished pass. Run feeds
 * ticks to a CensusWalker, whose Work checks the cheap local conditions first, then borrows a
 * connection, reads the server's state with INFO, and takes SCAN steps while the budget lasts. The
 * pass lives in the walker's members, not in the connection, so a pause or a lost connection
 * leaves it ready to go on from the same cursor. Commands go through RoundTrip, which charges
 * their time to the budget and records connection failures.
 */
#include "collect/key_census.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/tick_chan.h"
#include "collect/census_budget.h"
#include "collect/census_tally.h"
#include "collect/failure_run.h"
#include "collect/lent_conn.h"
#include "collect/optional_reads.h"
#include "collect/read_limits.h"
#include "collect/server_mode.h"
#include "collect/whole_int.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace qm::collect {
namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// What the census must know of the server before it walks on.
struct ServerView {
  std::string run_id;
  bool loading = false;
  std::int64_t ops_per_sec = 0;
  // Stays false for a primary without replicas, which is therefore walked without OnPrimary.
  bool primary_with_replicas = false;
};

// A missing field and one that is not a whole number both read as 0, so a report without "loading"
// counts as loaded and one without an ops figure never makes the census wait.
std::int64_t IntField(std::string_view text, std::string_view field) {
  std::int64_t v = 0;
  return WholeInt(InfoFieldValue(text, field), &v) ? v : 0;
}

// Holds one pass at a time across ticks. Work returns true for everything that merely ends this
// second's share, failures and pauses included; only a sample that could not be queued gives
// false.
class CensusWalker {
 public:
  CensusWalker(redis::Pool& pool, const KeyCensusOptions& options, const KeyCensusPorts& ports)
      : pool_(pool),
        options_(options),
        ports_(ports),
        budget_(options.Budget),
        scan_gate_(OptionalGate("SCAN", kKeyCensusTaskName, options.RefusedRetry)),
        memory_gate_(OptionalGate("MEMORY USAGE", kKeyCensusTaskName, options.RefusedRetry)) {}

  void ReportAlive() const { ReportOptionalReads(kKeyCensusTaskName, {&scan_gate_, &memory_gate_}); }

  // One second's share of work. False when `stop` ended the wait for the sample queue.
  bool Work(SystemClock::time_point now, std::stop_token stop) {
    ReportAlive();
    budget_.NewSecond();
    if (ports_.IsSentinel != nullptr && ports_.IsSentinel->load()) return Pause("the server is a Sentinel");
    if (ports_.InFault != nullptr && ports_.InFault->load()) return Pause("a fault is being reported");
    if (!budget_.MayRun() || !scan_gate_.Open(now)) return true;
    // Between passes there is nothing to ask the server.
    if (!tally_ && SteadyClock::now() < next_pass_) return true;
    // Taken after the checks above, so a tick that waits, has no budget or falls between passes
    // does not borrow from the pool.
    LentConn conn(pool_);
    if (std::optional<Error> err = conn->Err()) {
      failures_.Failed(fmt::format("Unable to get redis connection from pool: {}", err->message()));
      return true;
    }
    std::optional<ServerView> view = ReadView(*conn);
    if (!view) return true;
    if (view->loading) return Pause("the server is loading its data");
    if (options_.MaxOpsPerSecond > 0 && view->ops_per_sec > options_.MaxOpsPerSecond) {
      // The text names the limit rather than the reading: Pause logs when its text changes, and a
      // figure that moves every second would log every second.
      return Pause(fmt::format("the server runs over {} ops/s", options_.MaxOpsPerSecond));
    }
    if (view->primary_with_replicas && !options_.OnPrimary) {
      return Pause(
          "the server is a primary with replicas: the census belongs on a replica's agent "
          "(redis-key-census-on-primary runs it here)");
    }
    if (!paused_.empty()) {
      log::Print(fmt::format("key census resumes ({} keys into its pass)", tally_ ? tally_->keys() : 0));
      paused_.clear();
    }
    // A cursor means nothing to another server process, so the pass is dropped. Clearing
    // next_pass_ also waives the interval, and the new pass can start on this same tick. On the
    // first tick run_id_ is empty and there is no pass to log about.
    if (view->run_id != run_id_) {
      if (tally_) log::Print("key census: the server restarted, a new pass begins");
      run_id_ = view->run_id;
      tally_.reset();
      next_pass_ = {};
    }
    if (!tally_ && !StartPass(*conn)) return true;
    // The budget is looked at only between steps; a step once begun is finished even if it
    // overruns.
    while (budget_.MayRun()) {
      const bool done = scan_done_ && to_measure_.empty();
      if (done) return EndPass(now, stop);
      if (!Step(*conn, now)) return true;
    }
    failures_.Succeeded();
    return true;
  }

 private:
  // Keeps tally and cursor untouched, so the walk goes on where it stopped.
  bool Pause(std::string why) {
    if (paused_ != why) log::Print(fmt::format("key census waits: {}", why));
    paused_ = std::move(why);
    return true;
  }

  // Sends the commands in `send`, reads as many replies, and takes the round
  // trip's time from the budget. Empty on a failed connection.
  template <class SendAll>
  std::optional<std::vector<redis::Response>> RoundTrip(redis::Conn& conn, std::size_t replies,
                                                        SendAll send_all) {
    // `replies` must equal the number of commands send_all writes: fewer would leave replies on
    // the connection for the next reader, more would wait for one that never comes. An error the
    // server sends for one command is left in its Response for the caller to judge.
    const SteadyClock::time_point start = SteadyClock::now();
    Status sent = send_all();
    if (sent) sent = conn.Flush();
    std::vector<redis::Response> out;
    out.reserve(replies);
    for (std::size_t i = 0; sent && i < replies; ++i) {
      out.push_back(conn.ReceiveWithin(kCensusLimits));
      if (std::optional<Error> err = conn.Err()) sent = Fail(*err);
    }
    // Charged before the failure check, so a trip that fails or times out uses up budget too.
    budget_.Spent(SteadyClock::now() - start);
    if (!sent) {
      failures_.Failed(fmt::format("Error in the key census: {}", sent.error().message()));
      return std::nullopt;
    }
    return out;
  }

  std::optional<ServerView> ReadView(redis::Conn& conn) {
    static constexpr std::string_view kSections[] = {"server", "persistence", "stats", "replication"};
    auto replies = RoundTrip(conn, 4, [&conn]() -> Status {
      for (const std::string_view s : kSections) {
        if (Status st = conn.Send("INFO", s); !st) return st;
      }
      return Ok();
    });
    if (!replies) return std::nullopt;
    for (const redis::Response& r : *replies) {
      if (!r.ok() || !r.reply.is_bulk()) {
        failures_.Failed(fmt::format("Error in the key census: INFO: {}",
                                     r.err ? ForLog(r.err->message()) : std::string("not a text")));
        return std::nullopt;
      }
    }
    ServerView v;
    // Replies come in the order of kSections, so these indexes must change with it.
    v.run_id = std::string(InfoFieldValue((*replies)[0].reply.str(), "run_id"));
    v.loading = IntField((*replies)[1].reply.str(), "loading") != 0;
    v.ops_per_sec = IntField((*replies)[2].reply.str(), "instantaneous_ops_per_sec");
    const std::string& replication = (*replies)[3].reply.str();
    v.primary_with_replicas =
        InfoFieldValue(replication, "role") == "master" && IntField(replication, "connected_slaves") > 0;
    return v;
  }

  // The key count only sets how sparsely keys are measured; a reply that is not an integer counts
  // as 0 and the pass still begins.
  bool StartPass(redis::Conn& conn) {
    auto replies = RoundTrip(conn, 1, [&conn] { return conn.Send("DBSIZE"); });
    if (!replies) return false;
    const std::int64_t keys = (*replies)[0].reply.is_integer() ? (*replies)[0].reply.integer() : 0;
    tally_.emplace(CensusTallyOptions{.Delimiter = options_.Delimiter,
                                      .SampleEvery = SampleEvery(static_cast<std::uint64_t>(keys), options_.SamplesPerPass),
                                      .SendNames = options_.SendNames});
    cursor_.assign(1, '0');  // not = "0": GCC 12 warns (-Wrestrict) falsely
    scan_done_ = false;
    to_measure_.clear();
    pass_start_ = SteadyClock::now();
    return true;
  }

  // One round trip: the sizes of the keys the last SCAN chose, and the next SCAN.
  bool Step(redis::Conn& conn, SystemClock::time_point now) {
    // With the gate closed, the chosen keys are dropped unmeasured below, so a finished scan still
    // reaches its end.
    const bool measure = memory_gate_.Open(now) && !to_measure_.empty();
    const std::size_t sizes = measure ? to_measure_.size() : 0;
    auto replies = RoundTrip(conn, sizes + (scan_done_ ? 0 : 1), [&]() -> Status {
      for (std::size_t i = 0; i < sizes; ++i) {
        // SAMPLES 5 (the server's default) sizes a collection from five of its
        // elements: O(1) per key, where SAMPLES 0 would walk a whole hash.
        if (Status st = conn.Send("MEMORY", "USAGE", to_measure_[i], "SAMPLES", 5); !st) return st;
      }
      return scan_done_ ? Ok() : conn.Send("SCAN", cursor_, "COUNT", kCensusScanCount);
    });
    if (!replies) return false;
    for (std::size_t i = 0; i < sizes; ++i) {
      const redis::Response& r = (*replies)[i];
      if (r.err) {
        // A refusal applies to the command, so the rest of the batch is given up; other errors
        // skip just their key.
        if (memory_gate_.Refused(*r.err, now)) break;
        continue;
      }
      if (r.reply.is_integer()) tally_->Measured(to_measure_[i], r.reply.integer());  // nil: gone
    }
    if (sizes > 0 && !(*replies)[0].err) memory_gate_.Permitted();
    to_measure_.clear();
    if (scan_done_) return true;
    const redis::Response& scan = replies->back();
    if (scan.err) {
      // A refusal goes to the gate instead of the failure log, and Work then returns early while
      // the gate is closed. The cursor is unchanged, so the same SCAN is sent again later.
      if (!scan_gate_.Refused(*scan.err, now)) {
        failures_.Failed(fmt::format("Error in the key census: SCAN: {}", ForLog(scan.err->message())));
      }
      return false;
    }
    scan_gate_.Permitted();
    const auto& parts = scan.reply.elements();
    if (parts.size() != 2 || !parts[0].is_bulk() || !parts[1].is_array()) {
      failures_.Failed("Error in the key census: SCAN: a reply of the wrong shape");
      return false;
    }
    cursor_ = parts[0].str();
    // "0" is both the cursor that starts a scan and the one that ends it, hence the separate flag.
    // If the last SCAN chose 3 keys, one more step sends 3 MEMORY USAGE and no SCAN, and then the
    // pass ends.
    scan_done_ = cursor_ == "0";
    for (const redis::Reply& key : parts[1].elements()) {
      // Count comes first because it must see every key, even when measuring is refused.
      if (tally_->Count(key.str()) && memory_gate_.Open(now)) to_measure_.push_back(key.str());
    }
    return true;
  }

  bool EndPass(SystemClock::time_point now, std::stop_token stop) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - pass_start_).count();
    telemetry::Sample sample{.Host = options_.HostID, .Timestamp = telemetry::FromTime(now)};
    tally_->AddSpecimens(sample, seconds);
    log::Print(fmt::format("key census pass done: {} keys, {} measured, in {}", tally_->keys(),
                           tally_->measured(), FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  SteadyClock::now() - pass_start_))));
    tally_.reset();
    // Counted from the end of the pass, so a long pass is still followed by the full interval.
    next_pass_ = SteadyClock::now() + options_.PassInterval;
    failures_.Succeeded();
    return ports_.Samples.Send(std::move(sample), stop);
  }

  redis::Pool& pool_;
  // Refers to the KeyCensus's own options, as ports_ does, so the walker must not outlive it; Run
  // keeps it as a local.
  const KeyCensusOptions& options_;
  const KeyCensusPorts& ports_;
  CensusBudget budget_;
  CommandGate scan_gate_;
  CommandGate memory_gate_;
  FailureRun failures_{"Redis key census"};
  std::string run_id_;       // the server the pass walks
  // Empty between passes; the cursor, the flag and the list below have meaning only while it is
  // set.
  std::optional<CensusTally> tally_;  // the pass under way
  std::string cursor_ = "0";
  bool scan_done_ = false;
  std::vector<std::string> to_measure_;  // chosen by the last SCAN, not yet measured
  SteadyClock::time_point pass_start_;
  SteadyClock::time_point next_pass_;  // no pass starts before
  std::string paused_;  // why the census waits; empty while it walks
};

}  // namespace

void KeyCensus::Run(std::stop_token stop) {
  if (!options_.Enabled) return;
  log::Print(fmt::format("key census on: {} of server time a second at most",
                         FormatDuration(options_.Budget)));
  // Made once, outside the loop, since the pass must survive from tick to tick.
  CensusWalker walker(pool_, options_, ports_);
  while (std::optional<TickChan::Time> now = ticks_.Recv(stop)) {
    if (!walker.Work(*now, stop)) return;
  }
}

}  // namespace qm::collect
