/*
 * Reads the server's latency figures in one pipeline per period and turns them into percentile
 * samples and events. Run builds a LatencyReader and hands it to the periodic loop. Read asks the
 * gates which commands may go out, sends them, then takes the replies in the same order, each
 * through its own method. Percentiles leave as a sample through the sample queue, while spikes and
 * slow commands leave through Report. The gates, baselines and failure run live in the reader, so
 * they carry over from one read to the next.
 */
#include "collect/latency_collector.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/tick_chan.h"
#include "collect/command_gate.h"
#include "collect/command_names.h"
#include "collect/failure_run.h"
#include "collect/lent_conn.h"
#include "collect/info_parse.h"
#include "collect/latency_events.h"
#include "collect/latency_histogram.h"
#include "collect/latency_replies.h"
#include "collect/latency_window.h"
#include "collect/latency_window_events.h"
#include "collect/read_limits.h"
#include "collect/send_event.h"
#include "collect/slow_schedule.h"
#include "log/log.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::collect {
namespace {

using SystemClock = std::chrono::system_clock;

// One run's state.
class LatencyReader {
 public:
  LatencyReader(redis::Pool& pool, const std::atomic<bool>& takesLatencyStats,
                const LatencyCollectorOptions& options, const LatencyCollectorPorts& ports)
      : pool_(pool),
        takes_latency_stats_(takesLatencyStats),
        host_(options.HostID),
        ports_(ports),
        histogram_gate_("LATENCY HISTOGRAM", kLatencyTaskName, options.RefusedRetry,
                        ReadNeed::kOptional),
        stats_gate_("INFO latencystats", kLatencyTaskName, options.RefusedRetry,
                    ReadNeed::kOptional),
        latest_gate_("LATENCY LATEST", kLatencyTaskName, options.RefusedRetry, ReadNeed::kOptional),
        slowlog_gate_("SLOWLOG GET", kLatencyTaskName, options.RefusedRetry, ReadNeed::kOptional),
        window_spikes_(options.SpikeResend) {}

  // The task's status: why the last read could not run (an error), the reads the
  // server refused (each gate's own status word; the worst wins), or OK.
  void ReportAlive() const {
    ReportReads(kLatencyTaskName, not_run_,
                {&histogram_gate_, &stats_gate_, &latest_gate_, &slowlog_gate_});
  }

  // One read at `now`. False when `stop` ended the wait for the sample queue.
  bool Read(SystemClock::time_point now, std::stop_token stop) {
    ReportAlive();
    // The histogram where the server permits it, else its cumulative percentiles.
    const bool percentiles = takes_latency_stats_.load();
    // At most one percentile source is used per read. With the flag set and the histogram gate
    // open, stats is false; with that gate closed, the stats gate decides; with the flag clear,
    // neither gate is even asked.
    const bool histogram = percentiles && histogram_gate_.Open(now);
    const bool stats = percentiles && !histogram && stats_gate_.Open(now);
    const bool latest = latest_gate_.Open(now);
    const bool slowlog = slowlog_gate_.Open(now);
    // Leaves before a connection is borrowed, so a read with every gate closed costs the pool
    // nothing.
    if (!histogram && !stats && !latest && !slowlog) return true;

    const std::string commands = Commands(histogram, stats, latest, slowlog);
    LentConn conn(pool_);
    if (std::optional<Error> err = conn->Err()) {
      failures_.Failed(fmt::format("Unable to get redis connection from pool for {}: {}", commands,
                                   err->message()));
      // Kept in a member because ReportAlive runs again at the start of the next read, which then
      // still shows the error until a connection is had.
      not_run_ = fmt::format("{} could not run: {}", commands, ForLog(err->message()));
      ReportAlive();
      return true;
    }
    not_run_.clear();
    Status sent = Ok();
    // The order of these sends must match the order of the reads below, since replies carry no
    // command name. After a failed send the rest are skipped and the first error is kept.
    if (histogram) sent = conn->Send("LATENCY", "HISTOGRAM");
    if (sent && stats) sent = conn->Send("INFO", "latencystats");
    if (sent && latest) sent = conn->Send("LATENCY", "LATEST");
    if (sent && slowlog) sent = conn->Send("SLOWLOG", "GET", kSlowlogReadCount);
    if (sent) sent = conn->Flush();
    if (!sent) {
      failures_.Failed(
          fmt::format("Error reading Redis latency ({}): {}", commands, sent.error().message()));
      return true;
    }

    // Cleared for each read; Failed sets it if any of the replies goes wrong for a reason other
    // than a refusal.
    failed_ = false;
    std::optional<telemetry::Sample> sample;
    if (histogram) sample = ReadHistogram(*conn, now);
    // An error reply to one command leaves the connection usable, so the next reply is still read.
    // Once the connection itself has failed, the remaining replies are given up.
    if (stats && !conn->Err()) sample = ReadStats(*conn, now);
    if (latest && !conn->Err()) ReadLatest(*conn, now);
    if (slowlog && !conn->Err()) ReadSlowlogEntries(*conn, now);
    // A read whose only errors were refusals still ends the run of failures, because the gates
    // account for those.
    if (!failed_) failures_.Succeeded();
    ReportAlive();
    if (sample && !sample->Points.empty()) return ports_.Samples.Send(std::move(*sample), stop);
    return true;
  }

 private:
  // The commands a read sends, as its log lines name them.
  static std::string Commands(bool histogram, bool stats, bool latest, bool slowlog) {
    std::string out;
    // With only stats and latest on, this gives "INFO latencystats, LATENCY LATEST".
    for (const auto& [on, name] :
         {std::pair{histogram, "LATENCY HISTOGRAM"}, std::pair{stats, "INFO latencystats"},
          std::pair{latest, "LATENCY LATEST"}, std::pair{slowlog, "SLOWLOG GET"}}) {
      if (!on) continue;
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }

  // A read's reply failed: the gate takes a refusal, the log the rest.
  void Failed(CommandGate& gate, const Error& err, SystemClock::time_point now) {
    // A refusal returns here, so it neither sets failed_ nor adds to the run of failures.
    if (gate.Refused(err, now)) return;
    failed_ = true;
    failures_.Failed(
        fmt::format("Error reading Redis latency ({}): {}", gate.command(), err.message()));
  }

  // The window since the last histogram read: its specimens, and a spike event when
  // a command's p99 is far above its recent level.
  std::optional<telemetry::Sample> ReadHistogram(redis::Conn& conn, SystemClock::time_point now) {
    const redis::Response r = conn.ReceiveWithin(kLatencyHistogramLimits);
    if (r.err) {
      HistogramFailed(*r.err, now);
      return std::nullopt;
    }
    // A reply without an error proves the command is permitted, even if its contents then fail to
    // parse. Clearing fallback_said_ lets a later refusal be announced again.
    histogram_gate_.Permitted();
    fallback_said_ = false;
    Result<std::vector<CommandHistogram>> read = ReadLatencyHistogram(r.reply);
    if (!read) {
      Failed(histogram_gate_, read.error(), now);
      return std::nullopt;
    }
    const std::vector<LatencyWindow> windows = windows_.Next(std::move(*read));
    telemetry::Sample sample{.Host = host_, .Timestamp = telemetry::FromTime(now)};
    for (const LatencyWindow& w : windows) {
      const std::string base =
          fmt::format("{}latency_{}.", kStatusPrefix, CommandNameComponent(w.command));
      for (const auto& [name, value] :
           {std::pair{"p50_us", w.p50_us}, std::pair{"p99_us", w.p99_us},
            std::pair{"p99_9_us", w.p99_9_us}, std::pair{"calls", static_cast<double>(w.calls)}}) {
        // The call count was cast to double above because every pair in the braced list must have
        // the same type.
        sample.Add({base + name, value, telemetry::kGauge});
      }
    }
    // Spikes are judged on the watch's own clock, while the event is stamped with the read's time,
    // the same as the sample.
    if (std::optional<api::Event> e =
            window_spikes_.Next(windows, WindowSpikeWatch::Clock::now())) {
      Report(std::move(*e), now);
    }
    return sample;
  }

  // A refused histogram: its windows start afresh when it is permitted again, and
  // meanwhile the server's own percentiles stand in, said once.
  void HistogramFailed(const Error& err, SystemClock::time_point now) {
    // Must come before the Open test: it is this call that closes the gate on a refusal.
    Failed(histogram_gate_, err, now);
    if (histogram_gate_.Open(now)) return;  // not a refusal
    // Without this, the first window after the refusal ends would span the whole time the
    // histogram was off.
    windows_.Reset();
    window_spikes_.Reset();
    if (!fallback_said_ && stats_gate_.Open(now)) {
      log::Print(
          "sending the percentiles of INFO latencystats (cumulative since the server started) "
          "until LATENCY HISTOGRAM is permitted");
      fallback_said_ = true;
    }
  }

  // Sends the server's own percentiles as they are, with no baseline or spike check, because they
  // are cumulative and not a window.
  std::optional<telemetry::Sample> ReadStats(redis::Conn& conn, SystemClock::time_point now) {
    Result<std::string> text = redis::String(conn.ReceiveWithin(kInfoReplyLimits));
    if (!text) {
      Failed(stats_gate_, text.error(), now);
      return std::nullopt;
    }
    stats_gate_.Permitted();
    telemetry::Sample sample{.Host = host_, .Timestamp = telemetry::FromTime(now)};
    // The read's own tick stands for the time (latencystats has no timestamps).
    (void)parser_.AddReport(*text, static_cast<std::uint32_t>(sample.Timestamp), sample);
    return sample;
  }

  // One reply can hold new spikes of several events, so each is reported on its own; spikes_
  // remembers across reads what was seen.
  void ReadLatest(redis::Conn& conn, SystemClock::time_point now) {
    const redis::Response r = conn.ReceiveWithin(kLatencyLatestLimits);
    if (r.err) return Failed(latest_gate_, *r.err, now);
    latest_gate_.Permitted();
    Result<std::vector<LatencySpike>> spikes = ReadLatencyLatest(r.reply);
    if (!spikes) return Failed(latest_gate_, spikes.error(), now);
    for (api::Event& e : spikes_.Next(*spikes)) Report(std::move(e), now);
  }

  void ReadSlowlogEntries(redis::Conn& conn, SystemClock::time_point now) {
    const redis::Response r = conn.ReceiveWithin(kSlowlogLimits);
    if (r.err) return Failed(slowlog_gate_, *r.err, now);
    slowlog_gate_.Permitted();
    Result<std::vector<SlowEntry>> entries = ReadSlowlog(r.reply);
    if (!entries) return Failed(slowlog_gate_, entries.error(), now);
    // Uses the same connection, so it has to wait until the slowlog reply, the last of the
    // pipeline, has been taken. It runs before the digest so that the digest works on the resolved
    // entries.
    names_.Resolve(conn, *entries);
    if (std::optional<api::Event> e = slow_.Next(*entries, SlowCommandDigest::Clock::now())) {
      Report(std::move(*e), now);
    }
  }

  // The log line is written first, since the event is moved into the queue afterwards.
  void Report(api::Event e, SystemClock::time_point now) {
    log::Print(fmt::format("{}: {}", e.Type, ForLog(e.Message)));
    SendEvent(ports_.Events, std::move(e), telemetry::FromTime(now), host_);
  }

  redis::Pool& pool_;
  // Loaded once per read, so both percentile choices rest on the same value even if the INFO
  // collector changes it meanwhile.
  const std::atomic<bool>& takes_latency_stats_;
  const std::uint64_t host_;
  const LatencyCollectorPorts& ports_;
  const InfoParser parser_;
  // One gate per command, so a refusal of one leaves the other three reads running.
  CommandGate histogram_gate_;
  CommandGate stats_gate_;
  CommandGate latest_gate_;
  CommandGate slowlog_gate_;
  SpikeWatch spikes_;
  SlowCommandDigest slow_;
  LatencyWindows windows_;
  WindowSpikeWatch window_spikes_;
  bool fallback_said_ = false;  // the log said that latencystats stands in
  CommandNames names_;
  // Shared by all four reads and by connection and send errors, so together they form one run of
  // failures.
  FailureRun failures_{"Redis latency read"};
  bool failed_ = false;  // a reply of this read failed (refusals aside)
  // Why the last read could not run (no connection); empty once one ran.
  std::string not_run_;
};

}  // namespace

void LatencyCollector::Run(std::stop_token stop) {
  if (options_.Period <= std::chrono::nanoseconds::zero()) {
    log::Print("latency sampling is disabled");
    return;
  }
  // Local to the call, so a second Run starts with open questions only: no baselines, refusals or
  // failure run from the first. It refers to this object's options and ports and must not outlive
  // it.
  LatencyReader reader(pool_, takes_latency_stats_, options_, ports_);
  RunEveryPeriodOffSentinel(ticks_, reader, options_.Period, ports_.IsSentinel, stop);
}

}  // namespace qm::collect
