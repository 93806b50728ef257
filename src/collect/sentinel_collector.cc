/*
 * Reads a Sentinel in one pipelined round trip and turns the answers into events and a sample.
 * Read sends the commands whose gates are open, takes the replies in that same order and passes
 * the result on. A refused command concerns only its own gate, while other errors mark the whole
 * read as failed. Gates, names and event state live in the reader, so they carry over between
 * reads.
 */
#include "collect/sentinel_collector.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/tick_chan.h"
#include "collect/failure_run.h"
#include "collect/lent_conn.h"
#include "collect/optional_reads.h"
#include "collect/read_limits.h"
#include "collect/send_event.h"
#include "collect/sentinel_events.h"
#include "collect/sentinel_replies.h"
#include "collect/slow_schedule.h"
#include "log/log.h"
#include "redis/convert.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::collect {
namespace {

using SystemClock = std::chrono::system_clock;

class SentinelReader {
 public:
  SentinelReader(redis::Pool& pool, const SentinelCollectorOptions& options,
                 const SentinelCollectorPorts& ports)
      : pool_(pool),
        host_(options.HostID),
        ports_(ports),
        info_gate_(OptionalGate("INFO sentinel", kSentinelTaskName, options.RefusedRetry)),
        masters_gate_(OptionalGate("SENTINEL MASTERS", kSentinelTaskName, options.RefusedRetry)),
        quorum_gate_(OptionalGate("SENTINEL CKQUORUM", kSentinelTaskName, options.RefusedRetry)) {}

  void ReportAlive() const {
    ReportOptionalReads(kSentinelTaskName, {&info_gate_, &masters_gate_, &quorum_gate_});
  }

  // One read at `now`. False when `stop` ended the wait for the sample queue.
  bool Read(SystemClock::time_point now, std::stop_token stop) {
    // Comes before the early returns, so the task is reported even when the gates are shut or no
    // connection can be had.
    ReportAlive();
    const bool info = info_gate_.Open(now);
    const bool masters = masters_gate_.Open(now);
    // The names of the last read: one round trip, a new primary checked next time.
    const std::vector<std::string> names =
        quorum_gate_.Open(now) ? names_ : std::vector<std::string>{};
    // Names alone do not justify a read: a quorum answer is used only for a primary listed in the
    // same read.
    if (!info && !masters) return true;

    LentConn conn(pool_);
    if (std::optional<Error> err = conn->Err()) {
      failures_.Failed(fmt::format("Unable to get redis connection from pool: {}", err->message()));
      return true;
    }
    // The order here fixes the order of the replies: INFO, MASTERS, then one CKQUORUM per name.
    // The first failed send skips the rest.
    Status sent = Ok();
    if (info) sent = conn->Send("INFO", "sentinel");
    if (sent && masters) sent = conn->Send("SENTINEL", "MASTERS");
    for (const std::string& name : names) {
      if (sent) sent = conn->Send("SENTINEL", "CKQUORUM", name);
    }
    if (sent) sent = conn->Flush();
    if (!sent) {
      failures_.Failed(fmt::format("Error reading Redis Sentinel: {}", sent.error().message()));
      return true;
    }

    failed_ = false;
    SentinelRead read;
    if (info) ReadInfo(*conn, now, read);
    std::vector<std::pair<std::string, bool>> quorums;
    // Once the connection has an error, the replies still due are not waited for.
    if (masters && !conn->Err()) ReadMasters(*conn, now, read);
    for (const std::string& name : names) {
      if (conn->Err()) break;
      const redis::Response r = conn->ReceiveWithin(kSentinelLimits);
      Result<bool> q = ReadCkquorum(r.reply, r.err);
      if (!q) {
        Failed(quorum_gate_, q.error(), now);
        // Goes on to the next name, as its reply is still due; this primary's quorum stays
        // unknown.
        continue;
      }
      quorum_gate_.Permitted();
      quorums.emplace_back(name, *q);
    }
    // Matched by name, not position, because the names come from an earlier read. With a and b
    // asked and b and c now listed, b gets its answer, a's is dropped and c stays empty.
    read.quorum_reachable.resize(read.primaries.size());
    for (std::size_t i = 0; i < read.primaries.size(); ++i) {
      for (const auto& [name, q] : quorums) {
        if (name == read.primaries[i].name) read.quorum_reachable[i] = q;
      }
    }
    if (!failed_) failures_.Succeeded();
    // Reported again so that a refusal met in this read shows now and not at the next one.
    ReportAlive();
    if (masters && !failed_) {
      names_.clear();
      for (const SentinelPrimary& p : read.primaries) names_.push_back(p.name);
    }
    // Events go first, as sending the sample may wait for room in its queue.
    Report(events_.Next(read), now);
    telemetry::Sample sample{.Host = host_, .Timestamp = telemetry::FromTime(now)};
    AddSentinelSpecimens(read, sample);
    if (sample.Points.empty()) return true;
    return ports_.Samples.Send(std::move(sample), stop);
  }

 private:
  void Failed(CommandGate& gate, const Error& err, SystemClock::time_point now) {
    // A refusal is not a failure: it neither sets failed_ nor reaches failures_.
    if (gate.Refused(err, now)) return;
    failed_ = true;
    failures_.Failed(fmt::format("Error reading Redis Sentinel: {}", ForLog(err.message())));
  }

  void ReadInfo(redis::Conn& conn, SystemClock::time_point now, SentinelRead& read) {
    Result<std::string> text = redis::String(conn.ReceiveWithin(kInfoReplyLimits));
    if (!text) return Failed(info_gate_, text.error(), now);
    info_gate_.Permitted();
    ReadSentinelInfo(*text, read);
  }

  void ReadMasters(redis::Conn& conn, SystemClock::time_point now, SentinelRead& read) {
    const redis::Response r = conn.ReceiveWithin(kSentinelLimits);
    if (r.err) return Failed(masters_gate_, *r.err, now);
    // Permitted comes before parsing: a malformed reply still shows that the command was allowed.
    masters_gate_.Permitted();
    Result<std::vector<SentinelPrimary>> primaries = ReadSentinelMasters(r.reply);
    if (!primaries) return Failed(masters_gate_, primaries.error(), now);
    read.primaries = std::move(*primaries);
  }

  void Report(SentinelEvents::Changes changes, SystemClock::time_point now) {
    for (const std::string& line : changes.log_lines) log::Print(line);
    for (api::Event& e : changes.events) {
      log::Print(fmt::format("{}: {}", e.Type, ForLog(e.Message)));
      SendEvent(ports_.Events, std::move(e), telemetry::FromTime(now), host_);
    }
  }

  redis::Pool& pool_;
  const std::uint64_t host_;
  const SentinelCollectorPorts& ports_;
  CommandGate info_gate_;
  CommandGate masters_gate_;
  CommandGate quorum_gate_;
  SentinelEvents events_;
  std::vector<std::string> names_;  // the primaries of the last read
  FailureRun failures_{"Redis Sentinel read"};
  bool failed_ = false;
};

}  // namespace

void SentinelCollector::Run(std::stop_token stop) {
  if (options_.Period <= std::chrono::nanoseconds::zero()) {
    log::Print("sentinel sampling is disabled");
    return;
  }
  SentinelReader reader(pool_, options_, ports_);
  RunOnSlowSchedule(
      ticks_, reader,
      [&](TickChan::Time t, const std::optional<TickChan::Time>& last) {
        // The flag is loaded on each call, so reads start or stop with it while Run goes on.
        return is_sentinel_.load() && PeriodDue(last, t, options_.Period);
      },
      stop);
}

}  // namespace qm::collect
