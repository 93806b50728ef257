#include "agent/check.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/startup.h"
#include "base/format.h"
#include "base/secret.h"
#include "collect/bootstrap.h"
#include "collect/command_gate.h"
#include "collect/server_mode.h"
#include "collect/watched_keys.h"
#include "diag/process_lock.h"
#include "link/link.h"
#include "link/relay.h"
#include "log/log.h"
#include "net/netsetup.h"
#include "net/variations.h"
#include "redis/connect.h"
#include "telemetry/aggregator.h"

namespace qm::agent {
namespace {

// The lines of one check, with every known secret masked and newlines escaped, so
// that one step stays one line whatever an error text holds.
class CheckPrinter {
 public:
  CheckPrinter(std::FILE* out, const Settings& o)
      : out_(out), apiUri_(o.ApiURI), proxy_(o.ProxyURI) {
    AddSecret(o.ApiToken);
  }

  // A secret as short as a word is not masked (MaskSecrets): a token "t" would
  // garble every line.
  void AddSecret(const std::string& secret) { secrets_.push_back(secret); }

  void Ok(std::string_view step, std::string_view note = {}) {
    Print(fmt::format("{}: ok{}", step, note.empty() ? "" : fmt::format(" ({})", note)));
  }
  // A failure that fails the check unless `counts` is false.
  void Failed(std::string_view step, std::string_view why, bool counts = true) {
    Print(fmt::format("{}: FAILED: {}", step, why));
    if (counts) failed_ = true;
  }
  // Something weak that does not fail the check.
  void Warned(std::string_view step, std::string_view why) {
    Print(fmt::format("{}: warning: {}", step, why));
  }
  void Skipped(std::string_view step, std::string_view why) {
    Print(fmt::format("{}: skipped: {}", step, why));
  }
  void Fail() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  void Print(std::string line) {
    line = MaskUrlCredentials(MaskUrlCredentials(line, apiUri_), proxy_);
    line = MaskKnownSecrets(MaskSecrets(line, secrets_));
    line = ForLog(line) + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  const std::string apiUri_;
  const std::string proxy_;
  std::vector<std::string> secrets_;
  bool failed_ = false;
};

std::string SourcesText(const std::vector<std::string>& sources) {
  if (sources.empty()) return "defaults only";
  std::string text;
  for (const std::string& s : sources) text += (text.empty() ? "" : ", ") + s;
  return text;
}

void CheckLockDir(CheckPrinter& p, const Settings& o) {
  const std::string step = fmt::format("lock directory usable ({})", o.LockDir);
  const Status probed = diag::ProbeLock(o.LockDir, InstanceName(o));
  if (probed) {
    p.Ok(step);
  } else if (probed.error().is(ErrorKind::kLocked)) {
    p.Ok(step, "held by a running agent");
  } else {
    p.Failed(step, probed.error().message());
  }
}

// A collector's read: its step's name, the command sent once to tell whether the
// server permits it, and why the collector is off (empty when on).
struct CollectorRead {
  std::string_view name;
  std::vector<std::string> command;
  std::string off;
};

// TYPE of the first watched key: an ACL's key patterns refuse it as they would
// the collector's read.
CollectorRead WatchedKeysRead(const Settings& o) {
  Result<std::vector<collect::WatchedKey>> keys = collect::ParseWatchedKeys(o.RedisWatchKeys);
  if (!keys || keys->empty()) return {"TYPE", {"TYPE"}, "redis-watch-keys names no key"};
  if (o.RedisWatchKeysPeriod <= std::chrono::nanoseconds::zero()) {
    return {"TYPE", {"TYPE", keys->front().name}, "redis-watch-keys-period is 0, the collector is off"};
  }
  return {"TYPE", {"TYPE", keys->front().name}, ""};
}

std::vector<CollectorRead> CollectorReads(const Settings& o) {
  auto off = [](bool on, std::string_view option) {
    return on ? std::string() : fmt::format("{} is 0, the collector is off", option);
  };
  const bool latency = o.RedisLatencyPeriod > std::chrono::nanoseconds::zero();
  const bool sentinel = o.RedisSentinelPeriod > std::chrono::nanoseconds::zero();
  const bool clients = o.RedisClientsPeriod > std::chrono::nanoseconds::zero();
  return {{"INFO", {"INFO"}, off(o.InfoFreq != 0, "info-freq")},
          {"CONFIG GET", {"CONFIG", "GET", "*"}, off(o.VarsFreq != 0, "vars-freq")},
          {"LATENCY LATEST", {"LATENCY", "LATEST"}, off(latency, "redis-latency-period")},
          {"SLOWLOG GET", {"SLOWLOG", "GET", "1"}, off(latency, "redis-latency-period")},
          {"LATENCY HISTOGRAM", {"LATENCY", "HISTOGRAM"}, off(latency, "redis-latency-period")},
          {"CLUSTER INFO", {"CLUSTER", "INFO"}, off(o.InfoFreq != 0, "info-freq")},
          {"CLUSTER NODES", {"CLUSTER", "NODES"}, off(o.InfoFreq != 0, "info-freq")},
          {"SENTINEL MASTERS", {"SENTINEL", "MASTERS"}, off(sentinel, "redis-sentinel-period")},
          {"CLIENT LIST", {"CLIENT", "LIST"}, off(clients, "redis-clients-period")},
          WatchedKeysRead(o),
          {"SCAN", {"SCAN", "0", "COUNT", "1"}, o.RedisKeyCensus ? "" : "redis-key-census is off"}};
}

// Why `read` does not apply to a server in `mode`, or empty. Only a cluster node
// has the CLUSTER reads and only a Sentinel the SENTINEL one; a Sentinel has none
// of the others.
std::string NotForMode(std::string_view read, std::string_view mode) {
  const bool cluster_read = read.starts_with("CLUSTER");
  const bool sentinel_read = read.starts_with("SENTINEL");
  if (mode == collect::kSentinelMode) {
    return read == "INFO" || sentinel_read ? std::string() : "the server is a Sentinel";
  }
  if (cluster_read && mode != "cluster") return "the server is not a cluster node";
  if (sentinel_read) return "the server is not a Sentinel";
  return {};
}

void SkipCollectorReads(CheckPrinter& p, const Settings& o, std::string_view why) {
  for (const CollectorRead& read : CollectorReads(o)) {
    p.Skipped(fmt::format("{} permitted", read.name), why);
  }
}

// A collector's command sent once: a refusal is what switches the collector off.
void CheckCommand(CheckPrinter& p, redis::Conn& conn, const CollectorRead& read) {
  const std::string step = fmt::format("{} permitted", read.name);
  if (!read.off.empty()) {
    p.Skipped(step, read.off);
    return;
  }
  std::vector<redis::Arg> args(read.command.begin() + 1, read.command.end());
  const redis::Response r = conn.DoArgs(read.command.front(), args);
  if (!r.err) {
    p.Ok(step);
  } else if (collect::IsRefusal(*r.err)) {
    p.Failed(step, "refused: " + r.err->message());
  } else {
    p.Failed(step, r.err->message());
  }
}

// The endpoints in the agent's order until one answers PING, then the
// collectors' commands on that connection.
void CheckRedis(CheckPrinter& p, const Settings& o, const net::Endpoint& stored) {
  if (Status mode = CheckRedisTlsMode(o); !mode) {
    p.Failed("endpoint", mode.error().message());
    SkipCollectorReads(p, o, "no endpoint answered");
    return;
  }
  for (const std::string& warning : RedisTlsWarnings(o)) p.Warned("redis tls settings", warning);
  const collect::RedisTransport transport = RedisTransportOf(o);
  net::Endpoint creds = stored;
  if (!transport.Socket.empty()) creds["socket"] = transport.Socket;
  const std::vector<net::Endpoint> endpoints = net::EndpointVariations(creds, o.Binding);
  redis::ConnPtr answered;
  for (std::size_t i = 0; i < endpoints.size() && !answered; ++i) {
    const bool last = i + 1 == endpoints.size();
    // A failure before the last variation does not fail the check by itself.
    const std::string_view next = last ? "" : " (the agent tries the next variation)";
    auto spec = collect::ServerSpecFor(endpoints[i], transport);
    if (!spec) {
      p.Failed("endpoint", spec.error().message() + std::string(next), last);
      continue;
    }
    const std::string endpoint = "endpoint " + spec->Address;
    auto conn = redis::Connect(
        *spec, collect::kRedisDialLimits, [&](redis::DialStep step, const Status& st) {
          const std::string line = endpoint + " " + std::string(redis::StepName(step));
          if (st && step == redis::DialStep::kTls && o.RedisTlsSkipVerify) {
            p.Ok(line, "certificate not verified: redis-tls-skip-verify is set");
          } else if (st) {
            p.Ok(line);
          } else {
            p.Failed(line, WithoutEchoedArgs(st.error().message()) + std::string(next), last);
          }
        });
    if (!conn) continue;
    const redis::Response pong = (*conn)->Do("PING");
    if (pong.err) {
      p.Failed(endpoint + " ping", pong.err->message() + std::string(next), last);
      continue;
    }
    p.Ok(endpoint + " ping");
    answered = std::move(*conn);
  }
  if (!answered) {
    p.Fail();  // also when there was no endpoint at all
    SkipCollectorReads(p, o, "no endpoint answered");
    return;
  }
  const std::string mode = collect::ReadServerMode(*answered);
  if (!mode.empty()) p.Ok(fmt::format("server mode {}", ForLog(mode)));
  for (CollectorRead read : CollectorReads(o)) {
    if (std::string why = NotForMode(read.name, mode); read.off.empty() && !why.empty()) {
      read.off = std::move(why);
    }
    CheckCommand(p, *answered, read);
  }
}

void CheckAggregator(CheckPrinter& p, const Settings& o) {
  const std::string step = fmt::format("aggregator address resolvable ({})", o.AggregatorURI);
  Result<std::unique_ptr<telemetry::AggregatorClient>> client =
      o.AggregatorUseBinProto ? Result<std::unique_ptr<telemetry::AggregatorClient>>(
                                    telemetry::NewUdpClient("udp", o.AggregatorURI))
                              : telemetry::NewAggregatorClient("udp", o.AggregatorURI);
  if (!client) {
    p.Failed(step, client.error().message());
    return;
  }
  (void)(*client)->Close();
  p.Ok(step);
}

void CheckSnifferDir(CheckPrinter& p, const Settings& o) {
  const std::string socket = link::SnifferSocketName(o.RunDir, o.HostID);
  const std::string step =
      fmt::format("sniffer socket directory usable ({})", socket.substr(0, socket.rfind('/')));
  if (Status st = link::CheckListenPath(socket, o.LinkGroup); !st) {
    p.Failed(step, st.error().message());
  } else {
    p.Ok(step);
  }
}

}  // namespace

int RunCheck(OptionSet& options, Settings settings, std::FILE* out) {
  CheckPrinter p(out, settings);
  const std::string optionsStep =
      fmt::format("options read ({})", SourcesText(options.Registry().SourcesRead()));
  if (options.ReadProblem()) {
    p.Failed(optionsStep, options.ReadProblem()->message());
    for (const char* step : {"lock directory usable", "API reachable and token accepted",
                             "credentials fetched", "endpoint"}) {
      p.Skipped(step, "options not read");
    }
    SkipCollectorReads(p, settings, "options not read");
    for (const char* step : {"aggregator address resolvable", "sniffer socket directory usable"}) {
      p.Skipped(step, "options not read");
    }
    return 1;
  }
  p.Ok(optionsStep);
  log::SetLevel(settings.LogLevel);

  // The configuration the API serves comes first, as at start-up: it may name
  // the lock directory and everything after it.
  const std::string apiStep =
      fmt::format("API reachable and token accepted ({})", MaskUrl(settings.ApiURI));
  const std::unique_ptr<api::Client> client =
      api::NewClient({.BaseURI = settings.ApiURI, .Token = settings.ApiToken});
  Status api = net::NetSetup(settings.ProxyURI, settings.OverrideOSCerts);
  if (!api) {
    api = Fail("bad proxy: " + api.error().message());
  } else if (settings.FetchConfig) {
    api = FetchConfigFromApi(options, *client, settings.HostID);
    if (api) settings = options.Current();
  } else {
    // Asked only to know that the API answers and takes the token.
    api::OutcomeOf<api::StringMap> got = client->Agents.GetConfig(settings.HostID, kAgentName);
    if (!got.ok()) api = Fail(*got.error);
  }

  CheckLockDir(p, settings);
  if (api) {
    p.Ok(apiStep);
  } else {
    p.Failed(apiStep, api.error().message());
  }

  constexpr std::string_view kCredsStep = "credentials fetched";
  std::optional<net::Endpoint> creds;
  if (!api) {
    p.Skipped(kCredsStep, "the API step failed");
  } else {
    api::OutcomeOf<api::StringMap> got = collect::FetchRedisCredentials(*client, settings.HostID);
    if (!got.ok()) {
      p.Failed(kCredsStep, got.error->message());
    } else if (got.value.empty()) {
      p.Failed(kCredsStep, "none stored for this host");
    } else {
      creds = std::move(got.value);
    }
  }
  if (creds) {
    // Passwords and keys; the ACL user is no secret here (a refusal names it).
    for (const auto& [key, value] : *creds) {
      if (key != "user" && collect::MaskedCredentials({{key, value}}).at(key) != value)
        p.AddSecret(value);
    }
    p.Ok(kCredsStep);
    CheckRedis(p, settings, *creds);
  } else {
    p.Skipped("endpoint", "no credentials");
    SkipCollectorReads(p, settings, "no credentials");
  }

  CheckAggregator(p, settings);
  CheckSnifferDir(p, settings);
  return p.failed() ? 1 : 0;
}

}  // namespace qm::agent
