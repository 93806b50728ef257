#include "collect/latency_collector.h"

#include <optional>
#include <string>

#include "base/format.h"
#include "base/tick_chan.h"
#include "collect/command_gate.h"
#include "collect/command_names.h"
#include "collect/failure_run.h"
#include "collect/info_parse.h"
#include "collect/latency_events.h"
#include "collect/latency_replies.h"
#include "collect/read_limits.h"
#include "log/log.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::collect {
namespace {

using SystemClock = std::chrono::system_clock;

// Ticks are stamped with their whole second; a read is due a little early rather
// than a whole tick late.
constexpr auto kDueSlack = std::chrono::milliseconds(500);

// One run's state.
class LatencyReader {
 public:
  LatencyReader(redis::Pool& pool, const std::atomic<bool>& takesLatencyStats,
                const LatencyCollectorOptions& options, const LatencyCollectorPorts& ports)
      : pool_(pool),
        takes_latency_stats_(takesLatencyStats),
        host_(options.HostID),
        ports_(ports),
        stats_gate_("INFO latencystats", kLatencyTaskName, options.RefusedRetry),
        latest_gate_("LATENCY LATEST", kLatencyTaskName, options.RefusedRetry),
        slowlog_gate_("SLOWLOG GET", kLatencyTaskName, options.RefusedRetry) {}

  // The task's status: the reads the server refused, or OK.
  void ReportAlive() const {
    std::string why;
    for (const CommandGate* g : {&stats_gate_, &latest_gate_, &slowlog_gate_}) {
      if (g->Why().empty()) continue;
      if (!why.empty()) why += "; ";
      why += g->Why();
    }
    services::Update(kLatencyTaskName, why.empty() ? services::kOK : services::kError, why);
  }

  // One read at `now`. False when `stop` ended the wait for the sample queue.
  bool Read(SystemClock::time_point now, std::stop_token stop) {
    ReportAlive();
    const bool stats = takes_latency_stats_.load() && stats_gate_.Open(now);
    const bool latest = latest_gate_.Open(now);
    const bool slowlog = slowlog_gate_.Open(now);
    if (!stats && !latest && !slowlog) return true;

    redis::ConnPtr conn = pool_.Get();
    struct GiveBack {
      redis::ConnPtr& conn;
      ~GiveBack() { (void)conn->Close(); }
    } give_back{conn};
    if (std::optional<Error> err = conn->Err()) {
      failures_.Failed(Sprintf("Unable to get redis connection from pool: %v", *err));
      return true;
    }
    Status sent = Ok();
    if (stats) sent = conn->Send("INFO", "latencystats");
    if (sent && latest) sent = conn->Send("LATENCY", "LATEST");
    if (sent && slowlog) sent = conn->Send("SLOWLOG", "GET", kSlowlogReadCount);
    if (sent) sent = conn->Flush();
    if (!sent) {
      failures_.Failed(log::Sprintln("Error reading Redis latency:", sent.error()));
      return true;
    }

    failed_ = false;
    std::optional<telemetry::Sample> sample;
    if (stats) sample = ReadStats(*conn, now);
    if (latest && !conn->Err()) ReadLatest(*conn, now);
    if (slowlog && !conn->Err()) ReadSlowlogEntries(*conn, now);
    if (!failed_) failures_.Succeeded();
    ReportAlive();
    if (sample && !sample->Points.empty()) return ports_.Samples.Send(std::move(*sample), stop);
    return true;
  }

 private:
  // A read's reply failed: the gate takes a refusal, the log the rest.
  void Failed(CommandGate& gate, const Error& err, SystemClock::time_point now) {
    if (gate.Refused(err, now)) return;
    failed_ = true;
    failures_.Failed(log::Sprintln("Error reading Redis latency:", err));
  }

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
    names_.Resolve(conn, *entries);
    if (std::optional<api::Event> e = slow_.Next(*entries, SlowCommandDigest::Clock::now())) {
      Report(std::move(*e), now);
    }
  }

  void Report(api::Event e, SystemClock::time_point now) {
    e.Start = telemetry::FromTime(now);
    e.UUID = telemetry::Rand();
    e.Host = host_;
    log::Print(Sprintf("%s: %s", e.Type, e.Message));
    if (ports_.Events.TrySend(std::move(e)) != SendStatus::kOk) {
      log::Print("unable to send event to events channel");
    }
  }

  redis::Pool& pool_;
  const std::atomic<bool>& takes_latency_stats_;
  const std::uint64_t host_;
  const LatencyCollectorPorts& ports_;
  const InfoParser parser_;
  CommandGate stats_gate_;
  CommandGate latest_gate_;
  CommandGate slowlog_gate_;
  SpikeWatch spikes_;
  SlowCommandDigest slow_;
  CommandNames names_;
  FailureRun failures_{"Redis latency read"};
  bool failed_ = false;  // a reply of this read failed (refusals aside)
};

}  // namespace

void LatencyCollector::Run(std::stop_token stop) {
  if (options_.Period <= std::chrono::nanoseconds::zero()) {
    log::Print("latency sampling is disabled");
    return;
  }
  LatencyReader reader(pool_, takes_latency_stats_, options_, ports_);
  std::optional<SystemClock::time_point> last;  // the last read's tick
  auto due = [&](SystemClock::time_point t) {
    return !last || t + kDueSlack >= *last + options_.Period;
  };
  // Between reads the ticker only reports the task alive, without waking it.
  IdleTicks idle(ticks_, [&](SystemClock::time_point t) {
    if (due(t)) return false;
    reader.ReportAlive();
    return true;
  });
  while (std::optional<SystemClock::time_point> now = ticks_.Recv(stop)) {
    if (!due(*now)) {
      reader.ReportAlive();
      continue;
    }
    last = *now;
    if (!reader.Read(*now, stop)) return;
  }
}

}  // namespace qm::collect
