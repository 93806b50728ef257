/*
 * Turns parsed options into a running agent. RunStartup sets up the network, overlays the options
 * the service stores, then directs logging, takes the instance lock and checks the Redis TLS mode
 * before it starts background threads and sends check-ins. Later steps read their values through
 * one Settings inside the returned Startup, so the order decides which values each step sees. A
 * refused lock or a fatal log ends the process on the spot, while a failed fetch, config report or
 * whitelist parse only logs a warning. The small helpers each handle one step and keep no state.
 */
#include "agent/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/log_limits.h"
#include "agent/options.h"
#include "agent/reload.h"
#include "base/format.h"
#include "base/secret.h"
#include "base/thread_name.h"
#include "diag/process_lock.h"
#include "diag/prof.h"
#include "log/log.h"
#include "net/bindings.h"
#include "net/netsetup.h"
#include "services/checkin.h"
#include "services/signals.h"
#include "services/supervisor.h"
#include "services/version.h"

namespace qm::agent {
namespace {


// Returns the copiers of a supervisor's streams, when there are any.
[[nodiscard]] std::vector<std::jthread> SetLogDestination(const Settings& o) {
  Status switched = Ok();
  if (o.LogType == "file") {
    const std::string path =
        (std::filesystem::path(o.LogDir) / (InstanceName(o) + ".log")).string();
    switched = log::UseLogfile(path, LogfileLimits(o));
  } else if (o.LogType == "syslog") {
    switched = log::UseSyslog(InstanceName(o));
  } else if (o.LogType != "stderr") {
    log::Fatal("illegal value for --log-type:" + o.LogType);
  }
  if (!switched) log::Fatal(switched.error().message());
  // With stderr as the destination the standard streams stay as they are, so there is nothing to
  // copy and no thread to return.
  if (o.LogType == "stderr") return {};
  return services::LogStdStreams();
}

// Both refusals go to standard error, not the log: whoever started the agent
// is the one to act on them. Only a lock held elsewhere means a second copy; an
// unusable lock directory or file is named as such, so that nobody hunts for an
// instance that is not there.
void LockOrExit(const Settings& o) {
  if (services::IsSupervisorChild()) return;
  Status locked = diag::LockProcess(o.LockDir, InstanceName(o));
  if (locked) return;
  const std::string why = locked.error().is(ErrorKind::kLocked)
                              ? std::string("another instance appears to be running")
                              : locked.error().message();
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, which matters because stream copier threads may
  // already be running; it need not flush stdio either, hence the fflush before it.
  std::_Exit(1);
}

void ReportConfigToApi(OptionSet& options, api::Client& client, std::uint64_t host) {
  api::Outcome r = client.Agents.ReportConfig(host, kAgentName, options.Registry().CurrentConfig());
  if (!r.ok()) log::Warn("can't report config to API: {}", ForLog(r.error->message()));
}

}  // namespace

// Host 42 gives "qm-redis-metrics_42". The log file, the syslog name and the process lock all use
// it, so agents with different host IDs do not collide.
std::string InstanceName(const Settings& o) { return fmt::format("{}_{}", kAgentName, o.HostID); }

// Fills only options that no other source set, so local values win. Settings copies taken earlier
// do not change: the caller must call options.Current() again. On failure the options stay
// untouched.
Status FetchConfigFromApi(OptionSet& options, api::Client& client, std::uint64_t host) {
  auto reply = client.Agents.GetConfig(host, kAgentName);
  if (!reply.ok()) return Fail(*reply.error);
  options.SetFromService(reply.value);
  return Ok();
}

// The match is exact: "True" or an empty value is refused.
Status CheckRedisTlsMode(const Settings& o) {
  if (o.RedisTls == "auto" || o.RedisTls == "true" || o.RedisTls == "false") return Ok();
  return Fail("illegal value for --redis-tls:" + o.RedisTls);
}

std::vector<std::string> RedisTlsWarnings(const Settings& o) {
  std::vector<std::string> out;
  if (o.RedisTlsSkipVerify) {
    out.emplace_back(
        "redis-tls-skip-verify is set: the Redis server's certificate is not verified");
  }
  // Without a separate key file, the certificate file is taken to hold the key as well, so its
  // mode is the one examined.
  const bool key_in_cert = o.RedisTlsKeyFile.empty();
  const std::string& key = key_in_cert ? o.RedisTlsCertFile : o.RedisTlsKeyFile;
  struct stat st {};
  // Only the read bits of group and others count: 0640 warns, 0600 does not. A file that cannot be
  // examined gives no warning here.
  if (!key.empty() && ::stat(key.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    out.push_back(
        fmt::format("{} {} holds a private key that group or others may read (mode {:04o})",
                    key_in_cert ? "redis-tls-cert-file" : "redis-tls-key-file", ForLog(key),
                    st.st_mode & 07777));
  }
  return out;
}

// The mode is copied unchecked; CheckRedisTlsMode is what validates it. Designated initialisers
// must keep the declaration order of collect::RedisTransport.
collect::RedisTransport RedisTransportOf(const Settings& o) {
  return {.Tls = o.RedisTls,
          .TlsCaFile = o.RedisTlsCaFile,
          .TlsCertFile = o.RedisTlsCertFile,
          .TlsKeyFile = o.RedisTlsKeyFile,
          .TlsServerName = o.RedisTlsServerName,
          .TlsSkipVerify = o.RedisTlsSkipVerify,
          .Socket = o.RedisSocket};
}

// Accepts decimal ids separated by exactly a comma and one blank; duplicates collapse. The first
// bad piece fails the whole list.
Result<std::set<std::uint64_t>> ParseSampleTextWhitelist(std::string_view text) {
  std::set<std::uint64_t> ids;
  if (text.empty()) return ids;
  constexpr std::string_view kSeparator = ", ";
  for (std::size_t from = 0;;) {
    const std::size_t to = text.find(kSeparator, from);
    // For "12, 34" the first pass takes "12" and moves `from` to 4; the second finds no separator,
    // and substr cuts the oversized length down to "34".
    const std::string_view piece = text.substr(from, to - from);
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (ec == std::errc::result_out_of_range) {
      return Fail(fmt::format("parsing {}: value out of range", Quote(piece)));
    }
    // The end check catches leftovers: "12,34" is one piece whose parse stops at the comma. A
    // trailing separator leaves an empty piece, which is refused too.
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) {
      return Fail(fmt::format("parsing {}: invalid syntax", Quote(piece)));
    }
    ids.insert(id);
    if (to == std::string_view::npos) return ids;
    from = to + kSeparator.size();
  }
}

Startup RunStartup(OptionSet& options, Settings settings) {
  Startup s;
  s.settings = std::move(settings);
  // A reference, not a copy: when s.settings is reassigned after the fetch, `o` shows the new
  // values.
  const Settings& o = s.settings;
  s.ApiClient = api::NewClient({.BaseURI = o.ApiURI, .Token = o.ApiToken});
  api::Client& client = *s.ApiClient;

  if (Status st = net::NetSetup(o.ProxyURI, o.OverrideOSCerts); !st) {
    log::Fatal("bad proxy: {}", st.error().message());
  }
  if (o.FetchConfig) {
    if (Status got = FetchConfigFromApi(options, client, o.HostID); !got) {
      log::Warn("failed to get config from the API: {}", ForLog(got.error().message()));
    }
    s.settings = options.Current();
  }
  // Follows the fetch so that log options stored by the service count.
  s.streamCopiers = SetLogDestination(o);
  log::SetLevel(o.LogLevel);
  // Precedes the config report, the check-in and the start-up event, so a second copy exits
  // without sending them.
  LockOrExit(o);
  // The Redis transport: a wrong mode ends the start-up; an unverified server is
  // worth one warning.
  if (Status mode = CheckRedisTlsMode(o); !mode) log::Fatal(mode.error().message());
  for (const std::string& warning : RedisTlsWarnings(o)) log::Warn(warning);
  log::Info("{} version {} on host {} starting (binding {}), sending to {} and {}", kAgentName,
            services::kVersion, o.HostID, o.Binding, o.AggregatorURI, MaskUrl(o.ApiURI));

  s.interrupts = std::jthread([](std::stop_token stop) {
    NameThisThread("signals");
    services::HandleStandardSignals(stop, log::GetOutput(), kAgentName, services::kVersion);
  });
  if (o.FetchConfig) ReportConfigToApi(options, client, o.HostID);
  if (!o.Profiling.empty()) {
    // `s` moves to the caller: the task keeps copies, and the client, which stays put.
    s.profiling =
        std::jthread([&client, host = o.HostID, spec = o.Profiling](std::stop_token stop) {
          NameThisThread("profiling");
          if (Status st = diag::Profile(client, host, kAgentName, spec, stop); !st) {
            log::Print(st.error().message());
          }
        });
  }

  s.Checkins =
      std::make_unique<services::CheckinSender>(client, kAgentName, services::kVersion, kBuildDeps);
  s.Checkins->Send(o.HostID);
  (void)services::SendStartupEvent(client, o.HostID, kAgentName, services::kVersion);

  if (auto ids = ParseSampleTextWhitelist(o.SampleTextWhitelistText)) {
    s.SampleTextWhitelist = std::move(*ids);
  } else {
    // The allow list then exempts no query, so with sampling text disabled every text is removed.
    log::Warn("Ignoring sample-text-whitelist due to error: {}", ids.error().message());
  }
  if (!o.Binding.empty()) {
    if (auto bindings = net::ParseBindings(o.Binding, false)) {
      if (!net::SetupNetNamespace(bindings)) log::Fatal("invalid binding namespace " + o.Binding);
      // Changes only the returned settings; `options` keeps the configured text, which is what a
      // reload compares against.
      s.settings.Binding = bindings->GetBinds();
    }
  }
  // Last: a reload reads the sources as start-up left them. A SIGHUP since the
  // process began waits for this task (services::CatchReloadSignal).
  s.reloads = std::jthread([reloader = Reloader(options)](std::stop_token stop) mutable {
    // The thread owns its Reloader, built from copies before the thread starts, so it never
    // touches `options`, which belongs to one thread.
    NameThisThread("reload");
    services::HandleReloadSignals(stop, [&reloader] { reloader.Reload(); });
  });
  return s;
}

}  // namespace qm::agent
