#include "agent/info_collector.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "afd/front.h"
#include "afd/stall_signal.h"
#include "agent/failure_run.h"
#include "agent/info_parse.h"
#include "base/format.h"
#include "base/time_text.h"
#include "log/log.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "telemetry/timeseries.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::agent {
namespace {

constexpr std::string_view kStatusTaskName = "getStatus";
constexpr std::string_view kThroughputName = "redis.status.total_commands_processed";
constexpr std::string_view kUptimeName = "redis.status.uptime_in_seconds";

using afd::EventPtr;

// What one round trip brought back: the INFO report and the commandstats report,
// each empty when its command failed, and the first failure.
struct Reports {
  std::string info;
  std::string commandstats;
  std::optional<Error> err;
};

// "INFO" alone leaves the commandstats section out on every server version that
// has one, so both are asked for in one pipelined round trip.
Reports ReadReports(redis::Conn& conn) {
  Reports out;
  Status sent = conn.Send("INFO");
  if (sent) sent = conn.Send("INFO", "commandstats");
  if (sent) sent = conn.Flush();
  if (!sent) {
    out.err = sent.error();
    return out;
  }
  std::string* targets[] = {&out.info, &out.commandstats};
  for (std::string* target : targets) {
    Result<std::string> text = redis::String(conn.Receive());
    if (!text) {
      if (!out.err) out.err = text.error();
      if (conn.Err()) break;  // the connection is gone: nothing more will come
      continue;
    }
    *target = std::move(*text);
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

// The server's total time in commands: the sum of every command's time counter;
// NaN without commandstats.
double CommandMicros(const telemetry::Sample& sample) {
  const std::vector<telemetry::SpecimenMatch> times =
      sample.GetMatches("redis.status.com_%.time_us");
  if (times.empty()) return std::nan("");
  double sum = 0;
  for (const telemetry::SpecimenMatch& t : times) sum += t.Match.Value;
  return sum;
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
  InfoReader(Chan<api::Event>& events, Chan<api::Event>& recordedFaults, redis::Pool& pool,
             telemetry::StaleSamplePause& pause, const InfoCollectorOptions& options)
      : events_(events),
        recorded_faults_(recordedFaults),
        pool_(pool),
        pause_(pause),
        host_(options.HostID) {
    if (options.FaultDetectors.empty()) return;
    if (Status registered = fd_.Register(options.FaultDetectors); !registered) {
      log::Println("fault detectors not registered:", registered.error());
    }
  }

  telemetry::Sample Tick(std::chrono::system_clock::time_point now) {
    services::Update(kStatusTaskName, services::kOK, "");
    if (log::Enabled(log::kDebug)) log::Debug("INFO tick", FormatTime(now));
    const telemetry::Ts now_ts = telemetry::FromTime(now);

    telemetry::Sample sample{.Host = host_, .Timestamp = now_ts};
    if (conn_) (void)conn_->Close();
    afd::Poll poll{.sent = SteadySeconds(), .tick = now_ts};  // stall signal hookup
    conn_ = pool_.Get();
    if (std::optional<Error> err = conn_->Err()) {
      // Nothing could be lent (the server is down): a sample without INFO fields.
      failures_.Failed(Sprintf("Unable to get redis connection from pool: %v", *err));
      poll.outcome = OutcomeOf(err);  // stall signal hookup
    } else {
      const Reports reports = ReadReports(*conn_);
      if (reports.err) {
        failures_.Failed(log::Sprintln("Error retrieving Redis INFO row:", *reports.err));
      } else {
        failures_.Succeeded();
      }
      const std::int64_t unix_now = UnixNow();
      const std::int64_t uptime = parser_.AddReport(reports.info, unix_now, sample);
      (void)parser_.AddReport(reports.commandstats, unix_now, sample);
      DetectRestart(uptime, now_ts);
      // Stall signal hookup: an INFO report is an answer even when commandstats failed.
      poll.outcome = reports.info.empty() ? OutcomeOf(reports.err) : afd::PollOutcome::kAnswered;
      poll.commands = sample.Get(kThroughputName).Value;
      poll.commandMicros = CommandMicros(sample);
    }
    poll.answered = SteadySeconds();  // stall signal hookup
    FeedFaultDetector(sample, stall_signal_.Add(poll));
    return sample;
  }

 private:
  // A report without an uptime (the server did not answer) says nothing about a
  // restart: the next uptime read is compared with the last one read.
  void DetectRestart(std::int64_t uptime, telemetry::Ts now_ts) {
    if (uptime < 0) return;
    if (uptime < last_uptime_secs_) {
      api::Event e{.Start = now_ts,
                   .UUID = telemetry::Rand(),
                   .Host = host_,
                   .Type = std::string(kRestartEventType),
                   .Metric = std::string(kUptimeName),
                   .Level = "warn",
                   .Message = Sprintf("uptime %d -> %d", last_uptime_secs_, uptime)};
      if (events_.TrySend(std::move(e)) != SendStatus::kOk) {
        log::Print("unable to send event to events channel");
      }
    }
    last_uptime_secs_ = uptime;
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
  redis::Pool& pool_;
  telemetry::StaleSamplePause& pause_;
  const std::uint64_t host_;
  const InfoParser parser_;
  afd::FaultDetector fd_;
  afd::StallSignal stall_signal_;
  std::int64_t last_uptime_secs_ = 0;
  redis::ConnPtr conn_;  // borrowed on the previous tick, given back on the next
  FailureRun failures_{"Redis INFO read"};
};

}  // namespace

void InfoCollector::Run(std::stop_token stop) {
  if (options_.InfoFreq == 0) {
    log::Print("show status sampling is disabled");
    return;
  }
  InfoReader reader(ports_.Events, ports_.RecordedFaults, pool_, pause_, options_);
  while (std::optional<std::chrono::system_clock::time_point> now = ticks_.Recv(stop)) {
    if (!ports_.Samples.Send(reader.Tick(*now), stop)) return;
  }
}

}  // namespace qm::agent
