#include "agent/options.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "config/secret.h"
#include "log/log.h"
#include "services/version.h"

namespace qm::agent {
namespace {

using namespace std::chrono_literals;

// The print-only options.
bool showBuildVersion = false;
bool showLicense = false;
bool helpSecret = false;

[[noreturn]] void PrintAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

std::string BindingHelp(std::string name) {
  if (auto at = name.find("metrics"); at != std::string::npos) name.replace(at, 7, "query");
  return "The bindings given to " + name + " for this host";
}

void RegisterOptions(config::Config& c) {
  const std::string name = c.Name;
  c.BoolVar(&AggregatorUseBinProto, "aggr-bin-proto", false,
            "Use the binary protocol when sending to qm-aggregator");
  c.IntVar(&SampleBatchSize, "sample-batch-size", 50,
           "The number of specimens to send in a single datagram to the aggregator, if using "
           "binary encoding.");
  c.BoolVar(&showBuildVersion, "build-version", false,
            "Print the packages and versions in this build");
  c.DurationVar(&FaultDuration, "fault-duration", 15s,
                "How long to gather extra data when there is a fault");
  c.DurationVar(&FaultInterlude, "fault-interlude", 120s,
                "How long after a fault before triggering another");
  c.Float64Var(&RobustRate, "robust-rate", 1.0, "Maximum permitted panics per second");
  c.DurationVar(&RobustTimeout, "robust-timeout", 5s,
                "Maximum permitted time for exceeding --robust-rate");
  c.Uint64Var(&HostID, "host-id", 0, "Perform work related to this host ID");
  c.StringVar(&AggregatorURI, "aggr-uri", "127.0.0.1:8032",
              "The URI of the Quillmark qm-aggregator agent");
  c.StringVar(&Binding, "binding", "", BindingHelp(name));
  c.StringVar(&ProxyURI, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  c.StringVar(&ApiURI, "api-uri", std::string(kDefaultApiUri), "The URI of the Quillmark API");
  c.BoolVar(&OverrideOSCerts, "override-os-certs", false,
            "Use embedded CA certificates instead of the ones supplied by the OS");
  c.StringVar(&ApiToken, "api-token", "", "The token to use for API communications");
  c.IntVar(&QueryObfuscation, "query-obfuscation", 0,
           Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  c.BoolVar(&showLicense, "license", false, "Print the usage terms of this program");
  c.StringVar(&LogDir, "log-dir", "/var/log/quillmark/",
              "Directory where this program will write its log (for --log-type=file)");
  c.StringVar(&LogType, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  c.IntVar(&LogLevel, "log-level", log::kInfo,
           Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(0), log::LevelName(1),
                   log::LevelName(6)));
  c.Int64Var(&LogMaxSize, "log-max-size", 50,
             "Max. size (in MB) for the log; zero to disable rotation");
  c.IntVar(&LogMaxBackups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  c.StringVar(&Profiling, "profiling", "", "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  c.BoolVar(&FetchConfig, "fetch-config", true,
            "Fetch configuration from, and report it to, the API");
  c.BoolVar(&helpSecret, "help-secret", false, "Print all configuration options");
  c.StringVar(&TagDelimiters, "tag-delimiters", "= ",
              "A 2-character string representing the delimiters between name-value pairs and "
              "tags, respectively");
  c.StringVar(&LockDir, "lock-dir", "/var/lock/quillmark",
              "Directory where this program will write its lock file");
  c.StringVar(&PidDir, "pid-dir", "/var/run",
              "Directory where this program will write its PID file");
  c.StringVar(&RunDir, "run-dir", "/var/run/quillmark",
              "Base run directory for Quillmark's agents");
  c.BoolVar(&DisableSamplingText, "disable-sampling-text", false,
            "Disable sending query text with samples");
  c.StringVar(&SampleTextWhitelistText, "sample-text-whitelist", "",
              "A comma-separated list of query IDs to allow sample text for. Only applied if "
              "disable-sampling-text is set.");
  c.DurationVar(&EventResendPeriod, "event-resend-period", 1h,
                "Duration to wait between resending common events");
  c.IntVar(&MaxSampleMsgLength, "max-sample-msg-length", 8192,
           "Max length for the encoded sampling message");
  c.IntVar(&MaxSampleLength, "max-sample-length", 4096, "Max sample length");
  c.IntVar(&SampleRateLimit, "sample-rate-limit", 120, "Minimum seconds between samples");
  c.Float64Var(&SampleInterval, "sample-interval", 360.0,
               "Number of seconds between mandatory sampling (per family)");
  c.Float64Var(&SampleMinFamilyTime, "sample-min-family-time", 1.0,
               "Minimum total family time in seconds to consider for sampling");
  c.IntVar(&MaxSampleSlots, "max-sample-slots", 7500,
           "Max number of families to simultaneously keep sample data for");
  c.IntVar(&MaxImportantSampleLength, "max-important-sample-length", 16384,
           "Max important sample length");
}

}  // namespace

const std::string_view kLicense =
    "qm-redis-metrics is proprietary software of Quillmark. You may run it only to\n"
    "monitor Redis servers registered with a Quillmark account, under the terms of\n"
    "that account's service agreement. Copying, modifying or redistributing it\n"
    "requires Quillmark's written permission.";

config::Config& Registry() {
  static config::Config registry;
  return registry;
}

void configInit() { configInit(config::ProcessArgs()); }
void ConfigInit() { ConfigInit(config::ProcessArgs()); }

void configInit(const std::vector<std::string>& args) {
  config::Config& c = Registry();
  c.Name = std::string(kAgentName);
  c.Version = {std::string(services::Version)};
  c.Synopsis = "Quillmark's Redis server agent.\n";
  c.ConfigFile = std::string(kDefaultConfigFiles);
  c.EnvPrefix = "QM";
  c.Init();
  c.IntVar(&infoFreq, "info-freq", infoFreq, "How frequently to capture INFO");
  c.IntVar(&varsFreq, "vars-freq", varsFreq,
           "How frequently to capture SHOW VARIABLES and other settings");
  ConfigInit(args);
}

void ConfigInit(const std::vector<std::string>& args) {
  config::Config& c = Registry();
  if (c.Name.empty()) throw std::logic_error("Config not set");
  c.Hide("build-version", "robust-rate", "robust-timeout", "license", "help-secret", "fetch-config",
         "profiling", "pid-dir", "override-os-certs");
  RegisterOptions(c);
  // Secrets stay in the registry as they are; listings and reports show them masked.
  c.MarkSecret("api-token", config::MaskSecret);
  c.MarkSecret("proxy-uri", config::MaskUrlPassword);

  if (auto st = c.Parse(args); !st) log::Fatal(st.error().message());
  if (helpSecret) {
    c.Usage(true);
    PrintAndExit("");
  }
  if (showLicense) PrintAndExit(std::string(kLicense) + "\n");
  if (showBuildVersion) PrintAndExit(godeps + "\n");
  if (ApiToken.empty()) log::Fatal("api-token flag required.");
  if (HostID == 0) log::Fatal("host-id flag required.");
}

}  // namespace qm::agent
