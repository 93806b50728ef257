#include "collect/vars_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "base/time_text.h"
#include "collect/command_gate.h"
#include "collect/config_aliases.h"
#include "collect/failure_run.h"
#include "collect/read_limits.h"
#include "log/log.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::collect {
namespace {

constexpr std::string_view kCollectorTask = "getVariables";
constexpr std::string_view kUploaderTask = "sendVarsToAPI";

// The settings whose values are passwords: the server's own, the one it gives its
// primary, and those of the TLS private keys. A setting added by a later server
// version that holds a secret belongs here.
constexpr std::array<std::string_view, 4> kSecretSettings = {
    "requirepass", "masterauth", "tls-key-file-pass", "tls-client-key-file-pass"};

bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == y;
  });
}

// The value as it may be shown outside the collector.
std::string Shown(std::string_view name, const std::string& value) {
  return IsSecretSetting(name) ? MaskSecret(value) : value;
}

// One element of the CONFIG GET reply as text; a nil or non-text element is
// logged after `what` and read as empty.
std::string ElementText(const redis::Reply& element, std::string_view what) {
  Result<std::string> text = redis::String(redis::Response{element, std::nullopt});
  if (!text) {
    log::Info("{} {}", what, ForLog(text.error().message()));
    return {};
  }
  return std::move(*text);
}

// The settings of a CONFIG GET reply, pairs with an empty name left out and each
// setting under its current name only (config_aliases.h).
Result<VarSet> ReadVarSet(const redis::Response& r) {
  if (r.err || !r.reply.is_array()) {
    Result<std::vector<std::string>> why = redis::Strings(r);
    return Fail(why ? Error("kvlink: unexpected reply to CONFIG GET") : why.error());
  }
  const std::vector<redis::Reply>& list = r.reply.elements();
  if (list.size() % 2 != 0) {
    return Fail(
        fmt::format("CONFIG GET answered {} elements: not name and value pairs", list.size()));
  }
  VarSet vars;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    std::string name = ElementText(list[i], "Error retrieving config name:");
    std::string value = ElementText(list[i + 1], "Error retrieving config value:");
    if (!name.empty()) vars.insert_or_assign(std::move(name), std::move(value));
  }
  DropSettingAliases(vars);
  return vars;
}

// One run's state.
class VarsReader {
 public:
  VarsReader(const VarsCollectorPorts& ports, redis::Pool& pool,
             const VarsCollectorOptions& options)
      : events_(ports.Events),
        is_sentinel_(ports.IsSentinel),
        pool_(pool),
        options_(options),
        gate_("CONFIG GET", kCollectorTask, options.RefusedRetry) {}

  // A tick that reads nothing (not due, no debug trace) only reports the task
  // alive: does that and returns true, or returns false when the tick needs Tick.
  bool TickQuietly(std::chrono::system_clock::time_point now, bool in_fault) const {
    if (log::Enabled(log::kDebug)) return false;
    if (!OnSentinel() && schedule_.Due(telemetry::FromTime(now), in_fault)) return false;
    ReportAlive();
    return true;
  }

  // One tick; the set to hand to the uploader, when there is one.
  std::optional<VarSet> Tick(std::chrono::system_clock::time_point now, bool in_fault) {
    ReportAlive();
    if (log::Enabled(log::kDebug)) log::Debug("CONFIG GET tick {}", FormatTime(now));
    const telemetry::Ts now_ts = telemetry::FromTime(now);
    if (OnSentinel() || !schedule_.Due(now_ts, in_fault)) return std::nullopt;
    if (!gate_.Open(now)) return std::nullopt;

    // Borrowed for this read only: between reads the pool lends it to the others.
    const redis::ConnPtr conn = pool_.Get();
    if (std::optional<Error> err = conn->Err()) {
      failures_.Failed(fmt::format("Unable to get redis connection from pool for CONFIG GET: {}",
                                   err->message()));
      not_run_ = fmt::format("CONFIG GET could not run: {}", ForLog(err->message()));
      ReportAlive();
      return std::nullopt;
    }
    not_run_.clear();
    log::Debug("getting variables");
    Status sent = conn->Send("CONFIG", "GET", "*");
    if (sent) sent = conn->Flush();
    Result<VarSet> curr = sent ? ReadVarSet(conn->ReceiveWithin(kConfigGetLimits))
                               : Result<VarSet>(Fail(sent.error()));
    if (!curr) {
      if (!gate_.Refused(curr.error(), now)) {
        failures_.Failed(
            fmt::format("Error retrieving Redis CONFIG GET: {}", curr.error().message()));
      }
      return std::nullopt;
    }
    failures_.Succeeded();
    gate_.Permitted();
    bool must_send = false;
    if (!last_vars_.empty()) {
      for (const auto& [name, value] : *curr) {
        std::string& last = last_vars_[name];
        if (last == value) continue;
        Report(name, last, value, now_ts);
        last = value;
        must_send = true;
      }
    } else if (!curr->empty()) {
      last_vars_ = std::move(*curr);
      must_send = true;
    }
    if (!must_send) return std::nullopt;
    VarSet shown;
    for (const auto& [name, value] : last_vars_) {
      shown.emplace_hint(shown.end(), name, Shown(name, value));
    }
    return shown;
  }

 private:
  // The task is alive: OK, or the reason its read is switched off or could not
  // run the last time it was due.
  void ReportAlive() const { gate_.ReportTask(not_run_); }

  bool OnSentinel() const { return is_sentinel_ && is_sentinel_->load(std::memory_order_relaxed); }

  void Report(const std::string& name, const std::string& old_value, const std::string& new_value,
              telemetry::Ts now_ts) {
    const std::string was = Shown(name, old_value);
    const std::string is = Shown(name, new_value);
    api::Event e{.Start = now_ts,
                 .UUID = telemetry::Rand(),
                 .Host = options_.HostID,
                 .Type = std::string(kConfigChangeEventType),
                 // Server text: cut and escaped as in the log line below.
                 .Metric = ForLog(name),
                 .Level = "info",
                 .Message = fmt::format("{}: '{}' -> '{}'", ForLog(name), ForLog(was), ForLog(is))};
    if (events_.TrySend(std::move(e)) != SendStatus::kOk) {
      log::Print("unable to send event to events channel");
    }
    log::Info("variable {} '{}' -> '{}'", ForLog(name), ForLog(was), ForLog(is));
  }

  Chan<api::Event>& events_;
  const std::atomic<bool>* const is_sentinel_;
  redis::Pool& pool_;
  const VarsCollectorOptions options_;
  const VarsSchedule schedule_{options_.VarsFreq};
  VarSet last_vars_;  // real values, never shown
  // Why the last due read could not run (no connection); empty once one ran.
  std::string not_run_;
  FailureRun failures_{"Redis CONFIG GET read"};
  CommandGate gate_;
};

// "204 No Content" -> "No Content".
std::string_view ReasonPhrase(std::string_view status) {
  const std::size_t blank = status.find(' ');
  return blank == std::string_view::npos ? status : status.substr(blank + 1);
}

// Reports "Exited" however the uploader's loop ends.
struct ExitReport {
  ~ExitReport() { services::Update(kUploaderTask, services::kExited, ""); }
};

}  // namespace

bool IsSecretSetting(std::string_view name) {
  return std::any_of(kSecretSettings.begin(), kSecretSettings.end(),
                     [name](std::string_view secret) { return EqualNoCase(name, secret); });
}

bool VarsSchedule::Due(std::uint32_t now, bool inFault) const {
  if (inFault) return true;
  const telemetry::Ts t(now);
  const std::uint32_t start = t.Floor(period_);
  std::uint64_t memo = memo_.load(std::memory_order_relaxed);
  if (static_cast<std::uint32_t>(memo >> 32) != start) {
    memo = std::uint64_t{start} << 32 | static_cast<std::uint32_t>(t.RandomlyWithin(period_));
    memo_.store(memo, std::memory_order_relaxed);
  }
  return now == static_cast<std::uint32_t>(memo);
}

void VarsCollector::Run(std::stop_token stop) {
  if (options_.VarsFreq <= 0) {
    log::Print("getVariables is disabled");
    return;
  }
  VarsReader reader(ports_, pool_, options_);
  IdleTicks idle(ticks_, [&](std::chrono::system_clock::time_point t) {
    return reader.TickQuietly(t, inFault_.load(std::memory_order_relaxed));
  });
  while (std::optional<std::chrono::system_clock::time_point> now = ticks_.Recv(stop)) {
    std::optional<VarSet> set = reader.Tick(*now, inFault_.load(std::memory_order_relaxed));
    if (set && !ports_.Results.Send(std::move(*set), stop)) return;
  }
}

void SendVarsToAPI(Chan<VarSet>& vars, api::Client& client, std::uint64_t hostId,
                   std::stop_token stop) {
  services::Update(kUploaderTask, services::kStarted, "");
  const ExitReport exit_report;
  while (std::optional<VarSet> set = vars.Recv(stop)) {
    log::Info("sending {} variables to API", set->size());
    const api::Outcome reply = client.Hosts.ReportVariables(hostId, *set);
    if (reply.error) {
      services::Update(kUploaderTask, services::kError, "");
      log::Warn("error sending variables: {}", ForLog(reply.error->message()));
    } else if (reply.response && reply.response->StatusCode != 200) {
      services::Update(kUploaderTask, services::kError, "");
      log::Warn("error sending variables: {} {}", reply.response->StatusCode,
                ForLog(ReasonPhrase(reply.response->Status)));
    } else {
      services::Update(kUploaderTask, services::kOK, "");
    }
  }
}

}  // namespace qm::collect
