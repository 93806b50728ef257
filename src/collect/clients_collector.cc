/*
 * Reads the client count and the client list once a period and turns them into a sample of gauges
 * and, at times, a buffer event. Run gives a ClientsReader to the period loop; each Read borrows
 * one connection, gets the count, asks for the list only when the count allows it, and passes the
 * summary to the buffer watch and the sample queue. ReadCount has to run before ReadList, because
 * it also settles limit_, with which the list is summarized. Gates, buffer limit, skip reason and
 * failure run live in the reader and carry over between reads.
 */
#include "collect/clients_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/tick_chan.h"
#include "collect/client_buffer_events.h"
#include "collect/client_list_summary.h"
#include "collect/failure_run.h"
#include "collect/lent_conn.h"
#include "collect/optional_reads.h"
#include "collect/read_limits.h"
#include "collect/send_event.h"
#include "collect/slow_schedule.h"
#include "log/log.h"
#include "redis/convert.h"
#include "telemetry/ts.h"

namespace qm::collect {
namespace {

using SystemClock = std::chrono::system_clock;

// Whether `err` is the reader refusing a reply beyond its limits.
bool OverBudget(const Error& err) {
  // The kind alone does not tell a reply that is too big from other protocol errors, so the
  // message text decides. If the reader's wording changes, such a reply is logged as a failed read
  // instead of a skipped one.
  return err.is(ErrorKind::kProtocol) && (err.message().find("too long") != std::string::npos ||
                                          err.message().find("too large") != std::string::npos);
}

// Keeps references to the pool, options and ports, so these have to outlive it.
class ClientsReader {
 public:
  ClientsReader(redis::Pool& pool, const ClientsCollectorOptions& options,
                const ClientsCollectorPorts& ports)
      : pool_(pool),
        options_(options),
        ports_(ports),
        info_gate_(OptionalGate("INFO clients", kClientsTaskName, options.RefusedRetry)),
        config_gate_(OptionalGate("CONFIG GET client-output-buffer-limit", kClientsTaskName,
                                  options.RefusedRetry)),
        list_gate_(OptionalGate("CLIENT LIST", kClientsTaskName, options.RefusedRetry)),
        buffers_(options.EventResend) {}

  void ReportAlive() const {
    ReportReads(kClientsTaskName, not_run_, {&info_gate_, &config_gate_, &list_gate_});
  }

  // One read at `now`. False when `stop` ended the wait for the sample queue.
  bool Read(SystemClock::time_point now, std::stop_token stop) {
    // Comes before the gates are checked, so a read that they hold back still reports.
    ReportAlive();
    // The list is not asked for without a fresh count, so either closed gate ends the read. The
    // CONFIG gate is not among them, since limit_ has a default to fall back on.
    if (!info_gate_.Open(now) || !list_gate_.Open(now)) return true;
    // Asked again on each such read, so a limit changed on the server takes effect at the next
    // one. While the gate is closed, limit_ keeps its last value.
    const bool config = options_.BufferLimit <= 0 && config_gate_.Open(now);

    LentConn conn(pool_);
    if (std::optional<Error> err = conn->Err()) {
      failures_.Failed(fmt::format("Unable to get redis connection from pool for CLIENT LIST: {}",
                                   err->message()));
      not_run_ = fmt::format("CLIENT LIST could not run: {}", ForLog(err->message()));
      ReportAlive();
      return true;
    }
    not_run_.clear();
    failed_ = false;
    const std::optional<std::int64_t> connected = ReadCount(*conn, config, now);
    std::optional<ClientsSummary> summary;
    if (connected) summary = ReadList(*conn, *connected, now);
    // A refusal taken by a gate and a skipped list both leave failed_ false, so neither extends
    // the run of failures.
    if (!failed_) failures_.Succeeded();
    ReportAlive();
    if (!summary) return true;

    if (summary->skipped > 0) {
      log::Debug("client list: {} of {} lines skipped", summary->skipped,
                 summary->skipped + static_cast<std::size_t>(summary->listed));
    }
    if (std::optional<api::Event> e =
            buffers_.Next(*summary, limit_, ClientBufferWatch::Clock::now())) {
      // Logged before the event is moved out on the next line. The event also goes ahead of the
      // sample, whose Send may wait on a full queue.
      log::Print(fmt::format("{}: {}", e->Type, ForLog(e->Message)));
      SendEvent(ports_.Events, std::move(*e), telemetry::FromTime(now), options_.HostID);
    }
    telemetry::Sample sample{.Host = options_.HostID, .Timestamp = telemetry::FromTime(now)};
    AddClientSpecimens(*summary, sample);
    return ports_.Samples.Send(std::move(sample), stop);
  }

 private:
  // The first round trip: connected_clients, and the server's buffer limit when
  // `config`. nullopt when the count could not be read.
  std::optional<std::int64_t> ReadCount(redis::Conn& conn, bool config,
                                        SystemClock::time_point now) {
    Status sent = conn.Send("INFO", "clients");
    // Both commands leave in one flush, so their replies have to be received in this order: INFO
    // first, then CONFIG GET.
    if (sent && config) sent = conn.Send("CONFIG", "GET", "client-output-buffer-limit");
    if (sent) sent = conn.Flush();
    if (!sent) {
      // No gate is passed: nothing has been answered yet, so this cannot be a refusal by the
      // server.
      Failed(nullptr, sent.error(), now);
      return std::nullopt;
    }
    std::optional<std::int64_t> connected;
    Result<std::string> info = redis::String(conn.ReceiveWithin(kInfoReplyLimits));
    if (!info) {
      Failed(&info_gate_, info.error(), now);
    } else {
      info_gate_.Permitted();
      connected = ConnectedClients(*info);
      if (!connected) Failed(nullptr, Error("INFO clients has no connected_clients"), now);
    }
    // The CONFIG GET reply arrives even when INFO was refused or had no count. Left unread, it
    // would be taken for the reply to the next command; after a connection error there is nothing
    // more to read.
    if (config && !conn.Err()) ReadBufferConfig(conn, now);
    if (options_.BufferLimit > 0) limit_ = options_.BufferLimit;
    return connected;
  }

  void ReadBufferConfig(redis::Conn& conn, SystemClock::time_point now) {
    Result<std::vector<std::string>> pair = redis::Strings(conn.ReceiveWithin(kConfigGetLimits));
    if (!pair) {
      // A refusal leaves the default limit; the gate warns once.
      if (!config_gate_.Refused(pair.error(), now)) Failed(nullptr, pair.error(), now);
      // Any failed reply, refused or not, drops a limit learned from an earlier read.
      limit_ = ClientBufferLimit(0, std::nullopt);
      return;
    }
    config_gate_.Permitted();
    std::optional<BufferClassLimits> server;
    // A known parameter comes back as its name and value. A server that does not know it sends an
    // empty list, and the default limit applies.
    if (pair->size() == 2) server = NormalBufferLimits((*pair)[1]);
    limit_ = ClientBufferLimit(0, server);
  }

  // The second round trip: CLIENT LIST, unless `connected` is above the maximum.
  std::optional<ClientsSummary> ReadList(redis::Conn& conn, std::int64_t connected,
                                         SystemClock::time_point now) {
    if (connected > options_.MaxClients) {
      Skip(Skipped::kTooMany,
           fmt::format("client list skipped: {} connected clients, above redis-clients-max {}",
                       connected, options_.MaxClients));
      return std::nullopt;
    }
    Status sent = conn.Send("CLIENT", "LIST");
    if (sent) sent = conn.Flush();
    if (!sent) {
      Failed(nullptr, sent.error(), now);
      return std::nullopt;
    }
    // The reply needs its own bound although the count was checked, since more clients may connect
    // between the two round trips.
    const redis::Response r = conn.ReceiveWithin(ClientListLimits(options_.MaxClients));
    // Tested before the general error path, so that a reply above the budget counts as a skip and
    // not as a failure.
    if (r.err && OverBudget(*r.err)) {
      Skip(Skipped::kOverBudget,
           fmt::format("client list skipped: the reply is above its budget of {} bytes",
                       ClientListBudget(options_.MaxClients)));
      return std::nullopt;
    }
    Result<std::string> text = redis::String(r);
    if (!text) {
      Failed(&list_gate_, text.error(), now);
      return std::nullopt;
    }
    list_gate_.Permitted();
    if (skipped_ != Skipped::kNo) log::Print("client list read again");
    skipped_ = Skipped::kNo;
    return SummarizeClientList(*text, {.IdleAfter = options_.IdleAfter, .BufferLimit = limit_});
  }

  enum class Skipped { kNo, kTooMany, kOverBudget };

  // One line for a run of reads skipped for the same reason.
  void Skip(Skipped why, std::string_view line) {
    // A new reason is logged again: too many clients, then a reply above budget, gives two lines.
    // A failed read in between does not reset skipped_, so the same reason stays quiet after it.
    if (skipped_ == why) return;
    log::Print(line);
    skipped_ = why;
  }

  // A failed reply: a gate takes a refusal, the log the rest.
  void Failed(CommandGate* gate, const Error& err, SystemClock::time_point now) {
    if (gate != nullptr && gate->Refused(err, now)) return;
    failed_ = true;
    failures_.Failed(fmt::format("Error reading Redis clients: {}", err.message()));
  }

  redis::Pool& pool_;
  const ClientsCollectorOptions& options_;
  const ClientsCollectorPorts& ports_;
  CommandGate info_gate_;
  CommandGate config_gate_;
  CommandGate list_gate_;
  ClientBufferWatch buffers_;
  std::int64_t limit_ = kDefaultClientBufferLimit;
  FailureRun failures_{"Redis clients read"};
  bool failed_ = false;
  Skipped skipped_ = Skipped::kNo;  // why the last read was skipped (and said so)
  std::string not_run_;
};

}  // namespace

std::int64_t ClientBufferLimit(std::int64_t option,
                               const std::optional<BufferClassLimits>& server) {
  if (option > 0) return option;
  std::int64_t limit = 0;
  if (server && server->soft > 0) limit = server->soft;
  // A hard limit of 1 would halve to 0, which means no limit here, so it is passed over. Soft 32
  // MiB with hard 40 MiB gives 20 MiB; with hard 100 MiB the half is 50 MiB and the soft 32 MiB
  // stays.
  if (server && server->hard > 1 && (limit == 0 || server->hard / 2 < limit)) {
    limit = server->hard / 2;
  }
  return limit > 0 ? limit : kDefaultClientBufferLimit;
}

void ClientsCollector::Run(std::stop_token stop) {
  if (options_.Period <= std::chrono::nanoseconds::zero()) {
    log::Print("client list sampling is disabled");
    return;
  }
  // Local to Run, so each call starts with fresh gates, no skip reason and no clients marked as
  // reported.
  ClientsReader reader(pool_, options_, ports_);
  RunEveryPeriodOffSentinel(ticks_, reader, options_.Period, ports_.IsSentinel, stop);
}

}  // namespace qm::collect
