/*
 * Turns the command line, the configuration files, the environment and the service's values into
 * one Settings. The registry holds pointers to the fields of the bound Settings and writes through
 * them, so registration has to come before parsing. SetUpOptions serves the start-up: it sets the
 * program's identity, then ConfigInit registers, parses, answers the print-and-exit options and
 * refuses values the agent cannot start with. ReadOptionsAgain goes through the same registration
 * on a fresh OptionSet, but reports a parse error to its caller and then applies the service's
 * values.
 */
#include "agent/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "afd/front.h"
#include "base/secret.h"
#include "collect/watched_keys.h"
#include "log/log.h"
#include "services/version.h"

namespace qm::agent {
namespace {

using namespace std::chrono_literals;

// _Exit runs no exit handlers or static destructors and need not flush stdio buffers, so without
// the explicit fflush the text could be lost when stdout is a pipe or a file.
[[noreturn]] void PrintAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

// Swaps the first "metrics" (7 characters) for "query", so "qm-redis-metrics" is shown as
// "qm-redis-query"; a name without that word is used unchanged.
std::string BindingHelp(std::string name) {
  if (auto at = name.find("metrics"); at != std::string::npos) name.replace(at, 7, "query");
  return "The bindings given to " + name + " for this host";
}

// The members are references, so &p.check in RegisterOptions is the address of the OptionSet's own
// flag. Plain bool members would leave the registry with pointers into a temporary that is gone
// before Parse writes to them.
struct PrintOnly {
  bool& showBuildVersion;
  bool& showLicense;
  bool& helpSecret;
  bool& check;
};

// Binds the address of each setting to an option name, a default and a help text. `s` must
// therefore stay at the same address until the last parse or service update. c.Name has to be set
// by now, since the help of "binding" is built from it.
void RegisterOptions(config::Config& c, Settings& s, const PrintOnly& p) {
  const std::string name = c.Name;
  c.BoolVar(&s.AggregatorUseBinProto, "aggr-bin-proto", false,
            "Use the binary protocol when sending to qm-aggregator");
  c.IntVar(&s.SampleBatchSize, "sample-batch-size", 50,
           "The number of specimens to send in a single datagram to the aggregator, if using "
           "binary encoding.");
  c.BoolVar(&p.showBuildVersion, "build-version", false,
            "Print the packages and versions in this build");
  c.DurationVar(&s.FaultDuration, "fault-duration", 15s,
                "How long to gather extra data when there is a fault");
  c.DurationVar(&s.FaultInterlude, "fault-interlude", 120s,
                "How long after a fault before triggering another");
  // Fault detectors of the INFO collector; a name the detector front does not know
  // stops the start-up.
  c.StringVar(&s.FaultDetectors, "fault-detectors", "hold",
              "Comma-separated fault detectors to run on the INFO polls (hold, stall, pile-up); "
              "empty for none");
  c.Float64Var(&s.RobustRate, "robust-rate", 1.0, "Maximum permitted panics per second");
  c.DurationVar(&s.RobustTimeout, "robust-timeout", 5s,
                "Maximum permitted time for exceeding --robust-rate");
  // The default 0 stands for "not given": ConfigInit refuses it, which makes this a required
  // option. The same goes for the empty default of api-token.
  c.Uint64Var(&s.HostID, "host-id", 0, "Perform work related to this host ID");
  c.StringVar(&s.AggregatorURI, "aggr-uri", "127.0.0.1:8032",
              "The URI of the Quillmark qm-aggregator agent");
  c.StringVar(&s.Binding, "binding", "", BindingHelp(name));
  c.StringVar(&s.ProxyURI, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  c.StringVar(&s.ApiURI, "api-uri", std::string(kDefaultApiUri), "The URI of the Quillmark API");
  c.BoolVar(&s.OverrideOSCerts, "override-os-certs", false,
            "Use embedded CA certificates instead of the ones supplied by the OS");
  c.StringVar(&s.ApiToken, "api-token", "", "The token to use for API communications");
  c.IntVar(&s.QueryObfuscation, "query-obfuscation", 0,
           fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  c.BoolVar(&p.showLicense, "license", false, "Print the usage terms of this program");
  c.StringVar(&s.LogDir, "log-dir", "/var/log/quillmark/",
              "Directory where this program will write its log (for --log-type=file)");
  c.StringVar(&s.LogType, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  c.IntVar(&s.LogLevel, "log-level", log::kInfo,
           fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1),
                       log::LevelName(6)));
  // LogfileLimits multiplies this by 1'000'000, so the default 50 means 50,000,000 bytes, and 0
  // stays 0.
  c.Int64Var(&s.LogMaxSize, "log-max-size", 50,
             "Max. size (in MB) for the log; zero to disable rotation");
  c.IntVar(&s.LogMaxBackups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  c.StringVar(&s.Profiling, "profiling", "",
              "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  c.BoolVar(&s.FetchConfig, "fetch-config", true,
            "Fetch configuration from, and report it to, the API");
  c.BoolVar(&p.helpSecret, "help-secret", false, "Print all configuration options");
  c.BoolVar(&p.check, "check", false,
            "Check the start-up (options, lock, API, Redis, aggregator, sniffer socket), print "
            "each step and exit");
  // Print-and-exit options as well: from a file or the environment they would
  // end a service with success, which no restart policy undoes.
  for (const char* name : {"check", "help-secret", "license", "build-version"}) {
    c.CommandLineOnly(name);
  }
  // With the default "= ", the first character joins a name to its value and the second parts the
  // pairs, as in "a=1 b=2".
  c.StringVar(&s.TagDelimiters, "tag-delimiters", "= ",
              "A 2-character string representing the delimiters between name-value pairs and "
              "tags, respectively");
  c.StringVar(&s.LockDir, "lock-dir", "/var/lock/quillmark",
              "Directory where this program will write its lock file");
  c.StringVar(&s.PidDir, "pid-dir", "/var/run",
              "Directory where this program will write its PID file");
  c.StringVar(&s.RunDir, "run-dir", "/var/run/quillmark",
              "Base run directory for Quillmark's agents");
  c.StringVar(&s.LinkGroup, "link-group", "",
              "Group (name or id) whose members may connect to the sniffer link");
  c.BoolVar(&s.DisableSamplingText, "disable-sampling-text", false,
            "Disable sending query text with samples");
  c.StringVar(&s.SampleTextWhitelistText, "sample-text-whitelist", "",
              "A comma-separated list of query IDs to allow sample text for. Only applied if "
              "disable-sampling-text is set.");
  c.DurationVar(&s.EventResendPeriod, "event-resend-period", 1h,
                "Duration to wait between resending common events");
  c.DurationVar(&s.RedisRefusedRetry, "redis-refused-retry", 1h,
                "Duration a collector read refused by the Redis server stays off");
  c.DurationVar(&s.RedisLatencyPeriod, "redis-latency-period", 10s,
                "Duration between reads of Redis latency percentiles, spikes and slow commands "
                "(0 to disable)");
  c.DurationVar(&s.RedisSentinelPeriod, "redis-sentinel-period", 10s,
                "Duration between reads of the primaries a Redis Sentinel watches, on an agent "
                "pointed at a Sentinel (0 to disable)");
  // Kept as raw text here; ConfigInit parses it once to refuse a malformed list at the start-up.
  c.StringVar(&s.RedisWatchKeys, "redis-watch-keys", "",
              "A comma-separated list of Redis keys to send the length of, and for a stream "
              "its consumer groups' pending count and lag (3/name: the key name of database 3; "
              "a backslash escapes the next character; at most 1000 keys)");
  c.DurationVar(&s.RedisWatchKeysPeriod, "redis-watch-keys-period", 10s,
                "Duration between reads of the keys of redis-watch-keys (0 to disable)");
  c.BoolVar(&s.RedisKeyCensus, "redis-key-census", false,
            "Walk the keyspace with SCAN within a server-time budget and send the keys and memory "
            "per key prefix");
  // 2ms in each second is 0.2% of the server's time. ConfigInit accepts budgets up to 100ms, which
  // is 10%, and checks the range just when the census is switched on.
  c.DurationVar(&s.RedisKeyCensusBudget, "redis-key-census-budget", 2ms,
                "Server time per second the key census may take, on average");
  c.StringVar(&s.RedisKeyCensusDelimiter, "redis-key-census-delimiter", ":",
              "A key's prefix for the key census is its name up to the first of this text");
  c.BoolVar(&s.RedisKeyCensusNames, "redis-key-census-names", false,
            "Send key prefixes and names of the key census as they are, not as length and hash");
  c.Int64Var(&s.RedisKeyCensusMaxOps, "redis-key-census-max-ops", 50000,
             "The key census waits while the server runs more ops/s than this (0 for no limit)");
  c.BoolVar(&s.RedisKeyCensusOnPrimary, "redis-key-census-on-primary", false,
            "Run the key census on a primary that has replicas too");
  c.DurationVar(&s.RedisClientsPeriod, "redis-clients-period", 60s,
                "Duration between reads of the clients connected to Redis (0 to disable)");
  c.Int64Var(&s.RedisClientsMax, "redis-clients-max", 10000,
             "Connected Redis clients above which the client list is not read");
  c.DurationVar(&s.RedisClientsIdle, "redis-clients-idle", 300s,
                "Duration without a command after which a Redis client counts as idle");
  c.Int64Var(&s.RedisClientBufferLimit, "redis-client-buffer-limit", 0,
             "Output buffer bytes of one Redis client above which an event is sent (0: the "
             "server's client-output-buffer-limit for normal clients, else 64 MiB)");
  c.IntVar(&s.MaxSampleMsgLength, "max-sample-msg-length", 8192,
           "Max length for the encoded sampling message");
  c.IntVar(&s.MaxSampleLength, "max-sample-length", 4096, "Max sample length");
  c.IntVar(&s.SampleRateLimit, "sample-rate-limit", 120, "Minimum seconds between samples");
  c.Float64Var(&s.SampleInterval, "sample-interval", 360.0,
               "Number of seconds between mandatory sampling (per family)");
  c.Float64Var(&s.SampleMinFamilyTime, "sample-min-family-time", 1.0,
               "Minimum total family time in seconds to consider for sampling");
  c.IntVar(&s.MaxSampleSlots, "max-sample-slots", 7500,
           "Max number of families to simultaneously keep sample data for");
  c.IntVar(&s.MaxImportantSampleLength, "max-important-sample-length", 16384,
           "Max important sample length");
  // How the Redis server is reached.
  c.StringVar(&s.RedisTls, "redis-tls", "auto",
              "Connect to Redis over TLS: true, false or auto (as the stored credentials say)");
  c.StringVar(&s.RedisTlsCaFile, "redis-tls-ca-file", "",
              "PEM file of the authorities that sign the Redis server's certificate (default: "
              "the system's)");
  c.StringVar(&s.RedisTlsCertFile, "redis-tls-cert-file", "",
              "PEM client certificate to show the Redis server");
  c.StringVar(&s.RedisTlsKeyFile, "redis-tls-key-file", "",
              "PEM key of the client certificate (default: in the certificate file)");
  c.StringVar(&s.RedisTlsServerName, "redis-tls-server-name", "",
              "The name the Redis server's certificate must carry (default: the host)");
  c.BoolVar(&s.RedisTlsSkipVerify, "redis-tls-skip-verify", false,
            "Do not verify the Redis server's certificate (insecure)");
  c.StringVar(&s.RedisSocket, "redis-socket", "",
              "Connect to Redis over this unix socket instead of TCP");
}

}  // namespace

// Ends without a newline, because ConfigInit adds one when it prints the text.
const std::string_view kLicense =
    "qm-redis-metrics is proprietary software of Quillmark. You may run it only to\n"
    "monitor Redis servers registered with a Quillmark account, under the terms of\n"
    "that account's service agreement. Copying, modifying or redistributing it\n"
    "requires Quillmark's written permission.";

// The rate and the timeout act as a pair: with the defaults, more than 1 panic per second is
// tolerated for 5 seconds. Stack printing and the zero retry delay are fixed here and have no
// option.
services::RunOptions RunnerOptions(const Settings& settings) {
  return {.RateLimit = settings.RobustRate,
          .Timeout = settings.RobustTimeout,
          .PrintStack = true,
          .RetryDelay = std::chrono::nanoseconds{0}};
}

// Splits at commas, trims spaces (not tabs) and drops blank entries: "hold, ,stall " gives "hold"
// and "stall". Order and duplicates are kept, and the names are copies, so the result does not
// depend on the storage behind `list`.
std::vector<std::string> FaultDetectorNames(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    // Without a comma find gives npos, which min turns into the length, so the last entry is the
    // whole rest.
    const std::size_t comma = std::min(list.find(','), list.size());
    std::string_view name = list.substr(0, comma);
    // For the last entry comma + 1 lies past the end: "hold" has comma 4 and size 4, and min
    // removes 4 rather than 5, which empties the list and ends the loop.
    list.remove_prefix(std::min(comma + 1, list.size()));
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// Takes the present value of every registered option as text, whichever source set it, defaults
// included. The result is a snapshot that later changes do not reach.
std::map<std::string, std::string> OptionSet::Values() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, flag] : registry_.Flags().All()) out[name] = flag.value->String();
  return out;
}

void OptionSet::SetFromService(const std::map<std::string, std::string>& options) {
  // The stored map is replaced, not merged, so service_ holds just what the latest call was given.
  service_ = options;
  registry_.SetMultiple(options);
}

namespace {

// Runs before RegisterTheRest on both paths, because the name set here goes into a help text and
// ConfigInit throws when it is empty.
void SetIdentity(config::Config& c, Settings& s) {
  c.Name = std::string(kAgentName);
  c.Version = {std::string(services::kVersion)};
  c.Synopsis = "Quillmark's Redis server agent.\n";
  c.ConfigFile = std::string(kDefaultConfigFiles);
  c.EnvPrefix = "QM";
  c.Init();
  // These two pass the field's own value as the default, so it comes from the initialiser in
  // Settings; the options in RegisterOptions state theirs in the call.
  c.IntVar(&s.InfoFreq, "info-freq", s.InfoFreq, "How frequently to capture INFO");
  c.IntVar(&s.VarsFreq, "vars-freq", s.VarsFreq,
           "How frequently to capture SHOW VARIABLES and other settings");
}

// The secrets among the options, for the mask of every text written out.
void AddKnownSecrets(const Settings& s) {
  // Reads the values as they stand at the call, so it has to run after parsing and, on a later
  // reading, after the service's values are in. Called earlier it would register the defaults and
  // the real token would be unknown to the mask.
  AddKnownSecret(s.ApiToken);
  AddKnownUrlSecret(s.ProxyURI);
  AddKnownUrlSecret(s.ApiURI);
}

// Shared by the start-up and the later reading, so that both accept the same option names. An
// option registered on one path alone would make the same arguments fail on the other.
void RegisterTheRest(config::Config& c, Settings& s, const PrintOnly& p) {
  // Hidden options still parse as usual; they are left out of the ordinary help and listed by
  // help-secret.
  c.Hide("build-version", "robust-rate", "robust-timeout", "license", "help-secret", "fetch-config",
         "profiling", "pid-dir", "override-os-certs");
  RegisterOptions(c, s, p);
  // Secrets stay in the registry as they are; listings and reports show them masked.
  c.MarkSecret("api-token", MaskSecret);
  c.MarkSecret("proxy-uri", MaskUrl);
  c.MarkSecret("api-uri", MaskUrl);
}

}  // namespace

Settings SetUpOptions(OptionSet& options, const std::vector<std::string>& args) {
  // The arguments are kept with the set besides being parsed, as ReadOptionsAgain does too.
  options.args_ = args;
  SetIdentity(options.registry_, options.bound_);
  // The returned Settings is a copy of the bound one, so values the service sets through the
  // registry afterwards do not show up in it.
  return ConfigInit(options, args);
}

// Works on a separate OptionSet, so a failed parse leaves the options in use untouched.
// ConfigInit's value checks and print-and-exit handling are not part of this path: Ok means that
// the arguments parsed, not that a token or host id is present.
Status ReadOptionsAgain(OptionSet& fresh, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& service) {
  fresh.args_ = args;
  SetIdentity(fresh.registry_, fresh.bound_);
  RegisterTheRest(fresh.registry_, fresh.bound_,
                  {fresh.showBuildVersion_, fresh.showLicense_, fresh.helpSecret_, fresh.check_});
  if (auto parsed = fresh.registry_.Parse(args); !parsed) return Fail(parsed.error());
  // Comes after Parse, so that the service's values are applied to a registry that already holds
  // the local ones, and before AddKnownSecrets, so that a secret among them is masked as well.
  fresh.SetFromService(service);
  AddKnownSecrets(fresh.bound_);
  return Ok();
}

Settings ConfigInit(OptionSet& options, const std::vector<std::string>& args) {
  config::Config& c = options.registry_;
  if (c.Name.empty()) throw std::logic_error("Config not set");
  // A reference, not a copy: Parse writes to bound_ through the registry, and the checks below
  // have to see the new values.
  const Settings& s = options.bound_;
  RegisterTheRest(
      c, options.bound_,
      {options.showBuildVersion_, options.showLicense_, options.helpSecret_, options.check_});

  // A check prints what is wrong as its first step instead of ending here (an
  // error on the command line before -check still ends it).
  auto refuse = [&options](std::string why) {
    // Fatal ends the process, so the next line is reached in check mode alone. check_ is read at
    // the time of the call, which is why a parse that has already set it changes what a refusal
    // does.
    if (!options.check_) log::Fatal(why);
    // Keeps the first problem: with both the token and the host id missing, the check reports the
    // token.
    if (!options.readProblem_) options.readProblem_ = Error(std::move(why));
  };
  auto parsed = c.Parse(args);
  if (!parsed) {
    refuse(parsed.error().message());
    // Reached in check mode alone. The checks below are skipped because the options after the
    // error may not have been read.
    return s;
  }
  // The print-and-exit options are answered before the required ones are tested, so they work
  // without a token or a host id. If several are given, the first in this order wins.
  if (parsed->WantVersion) PrintAndExit(c.VersionText() + "\n");
  if (parsed->WantHelp) PrintAndExit(c.UsageText(false));
  if (options.helpSecret_) PrintAndExit(c.UsageText(true));
  if (options.showLicense_) PrintAndExit(std::string(kLicense) + "\n");
  if (options.showBuildVersion_) PrintAndExit(std::string(kBuildDeps) + "\n");
  // Stands before the refusals, since their texts go to the log or the check's output and may
  // quote an option's value.
  AddKnownSecrets(s);
  if (s.ApiToken.empty()) refuse("api-token flag required.");
  if (s.HostID == 0) refuse("host-id flag required.");
  // Only the success of the parse matters here; the parsed keys are dropped.
  if (auto keys = collect::ParseWatchedKeys(s.RedisWatchKeys); !keys) refuse(keys.error().message());
  // With the census on, 100ms passes while 0ms and 101ms are refused; with it off, a budget out of
  // range does not stop the start-up.
  if (s.RedisKeyCensus && (s.RedisKeyCensusBudget <= 0s || s.RedisKeyCensusBudget > 100ms)) {
    refuse("redis-key-census-budget must be above 0 and at most 100ms");
  }
  for (const std::string& name : FaultDetectorNames(s.FaultDetectors)) {
    // The detector is built just to learn whether its name is known, then thrown away. An empty
    // list runs no pass and is accepted; "hold,foo" is refused if "foo" is unknown.
    if (auto d = afd::createDetector(name); !d) {
      refuse("fault-detectors: " + d.error().message());
    }
  }
  // In check mode this is reached even after a refusal, so the caller has to look at the recorded
  // problem before relying on the values.
  return s;
}

}  // namespace qm::agent
