#include "collect/info_collector.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "afd/front.h"
#include "afd/interval.h"
#include "afd/longest_call.h"
#include "afd/stall_signal.h"
#include "base/format.h"
#include "base/time_text.h"
#include "collect/cluster_watch.h"
#include "collect/command_gate.h"
#include "collect/failure_run.h"
#include "collect/info_parse.h"
#include "collect/memory_advice.h"
#include "collect/read_limits.h"
#include "collect/send_event.h"
#include "log/log.h"
#include "redis/convert.h"
#include "telemetry/timeseries.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::collect {
namespace {

constexpr std::string_view kStatusTaskName = "getStatus";
constexpr std::string_view kThroughputName = "redis.status.total_commands_processed";
constexpr std::string_view kOpsPerSecName = "redis.status.instantaneous_ops_per_sec";

using afd::EventPtr;

// What one round trip brought back: the reports in the order asked (INFO and INFO
// commandstats, or one reply holding every section), each empty when its command
// failed, and the first failure.
struct Reports {
  std::string reports[2];
  std::optional<Error> err;
  std::optional<redis::Response> cluster;  // CLUSTER INFO, when asked on a cluster node
};

// "INFO" alone leaves the commandstats section out on every server version that
// has one. A server known to take several sections gets them in one command; any
// other (older, or not yet known on this connection) gets two commands pipelined in
// one round trip.
Reports ReadReports(redis::Conn& conn, bool several_sections, bool cluster) {
  Reports out;
  const int asked = several_sections ? 1 : 2;
  Status sent = several_sections ? conn.Send("INFO", "default", "commandstats", "errorstats")
                                 : conn.Send("INFO");
  if (sent && !several_sections) sent = conn.Send("INFO", "commandstats");
  if (sent && cluster) sent = conn.Send("CLUSTER", "INFO");
  if (sent) sent = conn.Flush();
  if (!sent) {
    out.err = sent.error();
    return out;
  }
  for (int i = 0; i < asked; ++i) {
    Result<std::string> text = redis::String(conn.ReceiveWithin(kInfoReplyLimits));
    if (!text) {
      if (!out.err) out.err = text.error();
      if (conn.Err()) break;  // the connection is gone: nothing more will come
      continue;
    }
    out.reports[i] = std::move(*text);
  }
  if (cluster && !conn.Err()) out.cluster = conn.ReceiveWithin(kClusterInfoLimits);
  return out;
}

// Completes a fault event of the front for the service.
api::Event StallEvent(const api::Event& fault, std::uint64_t host) {
  api::Event e = fault;
  e.Host = host;
  e.Type = kStallEventType;
  e.Metric = kThroughputName;
  e.Level = "warn";
  e.Message =
      fmt::format("Redis Server Stall - Duration {:f}, Severity {:f}", fault.Duration, fault.Score);
  return e;
}

// ---- Stall signal hookup: what one poll measured, for afd::StallSignal. ----

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A server that keeps a request past its deadline, or answers BUSY because a
// script has run too long, is stalled; one that refuses, resets or answers with
// another error is a connection problem.
afd::PollOutcome OutcomeOf(const std::optional<Error>& err) {
  if (!err) return afd::PollOutcome::kAnswered;
  const bool busy = err->kind() == ErrorKind::kRedisReply && err->message().starts_with("BUSY ");
  return err->kind() == ErrorKind::kTimeout || busy ? afd::PollOutcome::kNoAnswer
                                                    : afd::PollOutcome::kFailed;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The server's clock when it wrote the report (server_time_usec, in seconds), or
// NaN when the report does not carry it.
double ServerTime(std::string_view report) {
  constexpr std::string_view kField = "\r\nserver_time_usec:";
  const std::size_t at = report.find(kField);
  if (at == std::string_view::npos) return afd::Poll::kUnknown;
  std::int64_t usec = 0;
  const char* from = report.data() + at + kField.size();
  const auto [end, ec] = std::from_chars(from, report.data() + report.size(), usec);
  return ec == std::errc() && end != from ? static_cast<double>(usec) / 1e6 : afd::Poll::kUnknown;
}

// The longest single command since the previous read, from the commandstats
// specimens of the sample (afd/longest_call.h); NaN when the read had no
// commandstats section.
double LongestCall(afd::LongestCall& calls, const telemetry::Sample& sample,
                   const std::string& first_report, const std::string& second_report) {
  constexpr std::string_view kSection = "# Commandstats";
  if (first_report.find(kSection) == std::string::npos &&
      second_report.find(kSection) == std::string::npos) {
    return afd::Poll::kUnknown;
  }
  constexpr std::string_view kPrefix = "redis.status.com_", kTime = ".time_us", kCalls = ".tput";
  calls.Begin();
  for (auto it = sample.Points.lower_bound(kPrefix);
       it != sample.Points.end() && it->Name.starts_with(kPrefix); ++it) {
    if (!it->Name.ends_with(kTime)) continue;
    const std::string_view command =
        std::string_view(it->Name).substr(0, it->Name.size() - kTime.size());
    // The calls sort right after the time: ".time_us" < ".tput".
    const auto tput = std::next(it);
    if (tput != sample.Points.end() && tput->Name.size() == command.size() + kCalls.size() &&
        tput->Name.starts_with(command) && tput->Name.ends_with(kCalls)) {
      calls.Add(command, tput->Value, it->Value);
    }
  }
  return calls.End();
}

// ---- End of the stall signal hookup helpers. ----

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One run's state.
class InfoReader {
 public:
  InfoReader(const InfoCollectorPorts& ports, redis::Pool& pool, telemetry::StaleSamplePause& pause,
             const InfoCollectorOptions& options)
      : events_(ports.Events),
        recorded_faults_(ports.RecordedFaults),
        takes_latency_stats_(ports.TakesLatencyStats),
        is_sentinel_(ports.IsSentinel),
        pool_(pool),
        pause_(pause),
        host_(options.HostID),
        gate_("INFO", kStatusTaskName, options.RefusedRetry),
        cluster_(kStatusTaskName, options.RefusedRetry) {
    if (options.FaultDetectors.empty()) return;
    if (Status registered = fd_.Register(options.FaultDetectors); !registered) {
      log::Info("fault detectors not registered: {}", registered.error().message());
    }
  }

  telemetry::Sample Tick(std::chrono::system_clock::time_point now) {
    ReportAlive();
    if (log::Enabled(log::kDebug)) log::Debug(fmt::format("INFO tick {}", FormatTime(now)));
    const telemetry::Ts now_ts = telemetry::FromTime(now);

    telemetry::Sample sample{.Host = host_, .Timestamp = now_ts};
    afd::Poll poll{.sent = SteadySeconds(), .sentWall = WallSeconds(), .tick = now_ts};  // hookup
    // Borrowed for this tick's read only: between ticks the pool lends the same
    // connection to the slower reads, so the agent holds one, not one per task.
    redis::ConnPtr conn;
    if (!gate_.Open(now)) {
      // Refused by the server: a sample without INFO fields until the retry.
      poll.outcome = afd::PollOutcome::kFailed;  // stall signal hookup
    } else if (conn = pool_.Get(); std::optional<Error> err = conn->Err()) {
      // Nothing could be lent (the server is down): a sample without INFO fields.
      failures_.Failed(
          fmt::format("Unable to get redis connection from pool for INFO: {}", err->message()));
      not_run_ = fmt::format("INFO could not run: {}", ForLog(err->message()));
      ReportAlive();
      poll.outcome = OutcomeOf(err);  // stall signal hookup
    } else {
      not_run_.clear();
      const Reports reports =
          ReadReports(*conn, several_sections_, cluster_mode_ && cluster_.Due(now));
      if (!reports.err) {
        failures_.Succeeded();
        gate_.Permitted();
      } else if (!gate_.Refused(*reports.err, now)) {
        failures_.Failed(
            fmt::format("Error retrieving Redis INFO row: {}\n", reports.err->message()));
      }
      // A failed read may mean another connection (or server) next time: its version
      // is read again from the next INFO reply.
      if (reports.err) several_sections_ = cluster_mode_ = false;
      const std::int64_t unix_now = UnixNow();
      state_.Clear();
      (void)parser_.AddReport(reports.reports[0], unix_now, sample, &state_);
      (void)parser_.AddReport(reports.reports[1], unix_now, sample, &state_);
      if (std::optional<RedisVersion> v = state_.Version()) {
        several_sections_ = TakesSeveralInfoSections(*v);
        if (takes_latency_stats_) takes_latency_stats_->store(HasLatencyStats(*v));
      }
      TakeMode();
      SendServerEvents(now_ts);
      // The memory advice weighs the same reports: no read of its own.
      SendEvents(memory_advice_.Next(state_), now_ts);
      if (reports.cluster) {
        SendEvents(cluster_.Take(*reports.cluster, *conn, now, sample), now_ts);
      }
      (void)conn->Close();
      // Stall signal hookup: an INFO report is an answer even when commandstats failed.
      poll.outcome =
          reports.reports[0].empty() ? OutcomeOf(reports.err) : afd::PollOutcome::kAnswered;
      poll.commands = sample.Get(kThroughputName).Value;
      poll.longestCall = LongestCall(longest_call_, sample, reports.reports[0], reports.reports[1]);
      poll.serverTime = ServerTime(reports.reports[0]);
    }
    poll.answered = SteadySeconds();  // stall signal hookup
    if (log::Enabled(log::kDebug)) {
      log::Debug(fmt::format(
          "stall signal poll: outcome {}, sent {}, answered {}, commands {}, longest call {}, "
          "server time {}, sent wall {}",
          static_cast<int>(poll.outcome), FormatFloatGeneral(poll.sent),
          FormatFloatGeneral(poll.answered), FormatFloatGeneral(poll.commands),
          FormatFloatGeneral(poll.longestCall), FormatFloatGeneral(poll.serverTime),
          FormatFloatGeneral(poll.sentWall)));
    }
    // The command-rate signal: the counter's rate on the tick clock, with the
    // server's own ops per second as concurrency (a missing field reads as 0).
    const telemetry::LittleObservation rate{
        .Throughput = der_.Add(sample.Get(kThroughputName).Value, now_ts),
        .Concurrency = sample.Get(kOpsPerSecName).Value,
        .Timestamp = now_ts};
    std::optional<telemetry::LittleObservation> hold = stall_signal_.Add(poll);
    // A Sentinel's command counter says nothing about a data server's stalls.
    if (sentinel_mode_) hold.reset();
    FeedFaultDetector(
        sample, {.CommandRate = sentinel_mode_ ? std::nullopt : std::optional(rate), .Hold = hold});
    return sample;
  }

 private:
  // The task is alive: OK, or why its read is switched off or could not run.
  // The cluster reads are optional: refused, they make the task "Warn", not "Error".
  void ReportAlive() const {
    ReportReads(kStatusTaskName, not_run_, {&gate_, &cluster_.InfoGate(), &cluster_.NodesGate()});
  }

  // The server's mode, from the redis_mode of a read that has one: a cluster node
  // gets CLUSTER INFO from the next round trip on; a Sentinel is told to the
  // Sentinel collector. Each mode is logged when it is first seen.
  void TakeMode() {
    if (state_.redis_mode.empty()) return;
    const bool cluster = state_.redis_mode == "cluster";
    const bool sentinel = state_.redis_mode == "sentinel";
    if (cluster && !cluster_seen_) log::Print("Redis server runs in cluster mode");
    if (sentinel && !sentinel_mode_) log::Print("Redis server is a Sentinel");
    cluster_seen_ |= cluster;
    cluster_mode_ = cluster;
    sentinel_mode_ = sentinel;
    if (is_sentinel_) is_sentinel_->store(sentinel);
  }

  // A read without state (the server did not answer) says nothing about a restart
  // or a change: the next read is compared with the last one that had state.
  void SendServerEvents(telemetry::Ts now_ts) {
    SendEvents(server_events_.Next(state_, ServerEvents::Clock::now()), now_ts);
  }

  template <typename Changes>
  void SendEvents(Changes changes, telemetry::Ts now_ts) {
    for (const std::string& line : changes.log_lines) log::Print(line);
    for (api::Event& e : changes.events) SendEvent(events_, std::move(e), now_ts, host_);
  }

  // A poll that gave the hold signal no observation (stall_signal.h) leaves its
  // detectors alone; the events the front has ready are still sent.
  void FeedFaultDetector(telemetry::Sample& sample, const afd::FaultDetector::Observations& o) {
    if (o.Hold && log::Enabled(log::kDebug)) {
      using afd::internal::FixedFloat;
      log::Debug(fmt::format("stall signal: throughput {}, concurrency {}, seconds {}",
                             FixedFloat(o.Hold->Throughput, 6), FixedFloat(o.Hold->Concurrency, 6),
                             FixedFloat(o.Hold->Seconds, 6)));
    }
    if (fd_.AddObservations(o)) {
      log::Print("fault in progress");
      pause_.Pause();
      for (const EventPtr& fault : fd_.UnrecordedFaults()) {
        if (recorded_faults_.TrySend(StallEvent(*fault, host_)) != SendStatus::kOk) {
          log::Warn("unable to send fault event to tracker");
        }
      }
    }
    const std::vector<EventPtr> ended = fd_.EndedFaults();
    for (const EventPtr& fault : ended) {
      if (events_.TrySend(StallEvent(*fault, host_)) != SendStatus::kOk) {
        log::Print("unable to send fault event to API");
      }
    }
    sample.Add(
        {std::string(kFaultCountName), static_cast<double>(ended.size()), telemetry::kCount});
  }

  Chan<api::Event>& events_;
  Chan<api::Event>& recorded_faults_;
  std::atomic<bool>* const takes_latency_stats_;
  std::atomic<bool>* const is_sentinel_;
  redis::Pool& pool_;
  telemetry::StaleSamplePause& pause_;
  const std::uint64_t host_;
  const InfoParser parser_;
  afd::FaultDetector fd_;
  telemetry::Deriver der_;  // the command counter's rate, for the command-rate signal
  afd::StallSignal stall_signal_;
  afd::LongestCall longest_call_;
  ServerEvents server_events_;
  MemoryAdvice memory_advice_;
  ServerState state_;  // read on this tick
  // Why the last tick's read could not run (no connection); empty once one ran.
  std::string not_run_;
  // Whether the server takes several INFO sections in one command, from the
  // version in its last INFO reply; false until one was read.
  bool several_sections_ = false;
  FailureRun failures_{"Redis INFO read"};
  CommandGate gate_;
  // The mode of the server, from its last INFO reply.
  bool cluster_mode_ = false;
  bool sentinel_mode_ = false;
  bool cluster_seen_ = false;  // logged once per run
  ClusterWatch cluster_;
};

}  // namespace

void InfoCollector::Run(std::stop_token stop) {
  if (options_.InfoFreq == 0) {
    log::Print("show status sampling is disabled");
    return;
  }
  InfoReader reader(ports_, pool_, pause_, options_);
  while (std::optional<std::chrono::system_clock::time_point> now = ticks_.Recv(stop)) {
    if (!ports_.Samples.Send(reader.Tick(*now), stop)) return;
  }
}

}  // namespace qm::collect
