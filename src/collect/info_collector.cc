#include "collect/info_collector.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "afd/front.h"
#include "afd/stall_signal.h"
#include "base/format.h"
#include "base/time_text.h"
#include "collect/command_gate.h"
#include "collect/failure_run.h"
#include "collect/info_parse.h"
#include "collect/read_limits.h"
#include "log/log.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "telemetry/timeseries.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::collect {
namespace {

constexpr std::string_view kStatusTaskName = "getStatus";
constexpr std::string_view kThroughputName = "redis.status.total_commands_processed";

using afd::EventPtr;

// What one round trip brought back: the reports in the order asked (INFO and INFO
// commandstats, or one reply holding every section), each empty when its command
// failed, and the first failure.
struct Reports {
  std::string reports[2];
  std::optional<Error> err;
};

// "INFO" alone leaves the commandstats section out on every server version that
// has one. A server known to take several sections gets them in one command; any
// other (older, or not yet known on this connection) gets two commands pipelined in
// one round trip.
Reports ReadReports(redis::Conn& conn, bool several_sections) {
  Reports out;
  const int asked = several_sections ? 1 : 2;
  Status sent = several_sections ? conn.Send("INFO", "default", "commandstats", "errorstats")
                                 : conn.Send("INFO");
  if (sent && !several_sections) sent = conn.Send("INFO", "commandstats");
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
  return out;
}

// Completes a fault event of the front for the service.
api::Event StallEvent(const api::Event& fault, std::uint64_t host) {
  api::Event e = fault;
  e.Host = host;
  e.Type = kStallEventType;
  e.Metric = kThroughputName;
  e.Level = "warn";
  e.Message = Sprintf("Redis Server Stall - Duration %f, Severity %f", fault.Duration, fault.Score);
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
        pool_(pool),
        pause_(pause),
        host_(options.HostID),
        gate_("INFO", kStatusTaskName, options.RefusedRetry) {
    if (options.FaultDetectors.empty()) return;
    if (Status registered = fd_.Register(options.FaultDetectors); !registered) {
      log::Println("fault detectors not registered:", registered.error());
    }
  }

  telemetry::Sample Tick(std::chrono::system_clock::time_point now) {
    services::Update(kStatusTaskName, gate_.Why().empty() ? services::kOK : services::kError,
                     gate_.Why());
    if (log::Enabled(log::kDebug)) log::Debug("INFO tick", FormatTime(now));
    const telemetry::Ts now_ts = telemetry::FromTime(now);

    telemetry::Sample sample{.Host = host_, .Timestamp = now_ts};
    if (conn_) (void)conn_->Close();
    afd::Poll poll{.sent = SteadySeconds(), .tick = now_ts};  // stall signal hookup
    conn_.reset();
    if (!gate_.Open(now)) {
      // Refused by the server: a sample without INFO fields until the retry.
      poll.outcome = afd::PollOutcome::kFailed;  // stall signal hookup
    } else if (conn_ = pool_.Get(); std::optional<Error> err = conn_->Err()) {
      // Nothing could be lent (the server is down): a sample without INFO fields.
      failures_.Failed(Sprintf("Unable to get redis connection from pool: %v", *err));
      poll.outcome = OutcomeOf(err);  // stall signal hookup
    } else {
      const Reports reports = ReadReports(*conn_, several_sections_);
      if (!reports.err) {
        failures_.Succeeded();
        gate_.Permitted();
      } else if (!gate_.Refused(*reports.err, now)) {
        failures_.Failed(log::Sprintln("Error retrieving Redis INFO row:", *reports.err));
      }
      // A failed read may mean another connection (or server) next time: its version
      // is read again from the next INFO reply.
      if (reports.err) several_sections_ = false;
      const std::int64_t unix_now = UnixNow();
      state_.Clear();
      (void)parser_.AddReport(reports.reports[0], unix_now, sample, &state_);
      (void)parser_.AddReport(reports.reports[1], unix_now, sample, &state_);
      if (std::optional<RedisVersion> v = state_.Version()) {
        several_sections_ = TakesSeveralInfoSections(*v);
        if (takes_latency_stats_) takes_latency_stats_->store(HasLatencyStats(*v));
      }
      SendServerEvents(now_ts);
      // Stall signal hookup: an INFO report is an answer even when commandstats failed.
      poll.outcome =
          reports.reports[0].empty() ? OutcomeOf(reports.err) : afd::PollOutcome::kAnswered;
      poll.commands = sample.Get(kThroughputName).Value;
      poll.commandMicros = state_.command_usec.value_or(std::nan(""));
    }
    poll.answered = SteadySeconds();  // stall signal hookup
    FeedFaultDetector(sample, stall_signal_.Add(poll));
    return sample;
  }

 private:
  // A read without state (the server did not answer) says nothing about a restart
  // or a change: the next read is compared with the last one that had state.
  void SendServerEvents(telemetry::Ts now_ts) {
    ServerEvents::Changes changes = server_events_.Next(state_, ServerEvents::Clock::now());
    for (const std::string& line : changes.log_lines) log::Print(line);
    for (api::Event& e : changes.events) {
      e.Start = now_ts;
      e.UUID = telemetry::Rand();
      e.Host = host_;
      if (events_.TrySend(std::move(e)) != SendStatus::kOk) {
        log::Print("unable to send event to events channel");
      }
    }
  }

  // A poll that gave no observation (stall_signal.h) feeds the front nothing; the
  // events it has ready are still sent.
  void FeedFaultDetector(telemetry::Sample& sample,
                         const std::optional<telemetry::LittleObservation>& o) {
    if (o && log::Enabled(log::kDebug)) {
      log::Debugf("stall signal: throughput %f, concurrency %f, seconds %f", o->Throughput,
                  o->Concurrency, o->Seconds);
    }
    if (o && fd_.AddObservation(*o)) {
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
  redis::Pool& pool_;
  telemetry::StaleSamplePause& pause_;
  const std::uint64_t host_;
  const InfoParser parser_;
  afd::FaultDetector fd_;
  afd::StallSignal stall_signal_;
  ServerEvents server_events_;
  redis::ConnPtr conn_;  // borrowed on the previous tick, given back on the next
  ServerState state_;    // read on this tick
  // Whether the server on conn_ takes several INFO sections in one command, from
  // the version in its last INFO reply; false until one was read.
  bool several_sections_ = false;
  FailureRun failures_{"Redis INFO read"};
  CommandGate gate_;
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
