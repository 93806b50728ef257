// The agent's option set: its identity in the option registry, every option it
// accepts, and the immutable Settings value they fill.
//
//   int main(int argc, char** argv) {
//     qm::agent::OptionSet options;  // lives as long as the process
//     const qm::agent::Settings settings =
//         qm::agent::SetUpOptions(options, {argv + 1, argv + argc});
//     qm::api::Client api({.BaseURI = settings.ApiURI, .Token = settings.ApiToken});
//     ...
//   }
//
// SetUpOptions runs once, first thing in main: it fixes the identity, registers
// the collector options, then ConfigInit registers the rest, reads the command
// line, environment and configuration files, handles the print-only options and
// checks the required ones. Both end the process where a user asked only for a
// listing (status 0) or an option is wrong or missing (fatal log, status 1); with
// -check, an option error after the command line is kept in ReadProblem instead,
// for the check to print.
//
// The OptionSet keeps the variables the registry fills; callers get copies.
// Options applied later through SetFromService (the configuration fetched from
// the API at start-up) show in the next Current() value. An OptionSet is for one
// thread: the start-up task, or the reload task with an OptionSet of its own
// (ReadOptionsAgain).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "services/sturdix.h"

namespace qm::agent {

inline constexpr std::string_view kAgentName = "qm-redis-metrics";
inline constexpr std::string_view kDefaultApiUri = "https://api.quillmark.io/api";
inline constexpr std::string_view kDefaultConfigFiles =
    "/etc/quillmark/qm-redis-metrics.conf,/etc/quillmark/global.conf";

// The build's package-and-version text, printed by -build-version and reported
// as build information in check-ins: empty in this build.
inline constexpr std::string_view kBuildDeps = "";

// The usage terms printed by -license.
extern const std::string_view kLicense;

// Every option's value. The member initialisers are only the state before any
// option is registered; the registered defaults are those of the help text.
struct Settings {
  // Collectors.
  int InfoFreq = 1;    // seconds between INFO reads; 0 switches the INFO collector off
  int VarsFreq = 300;  // seconds between configuration reads; 0: off
  // Aggregator.
  bool AggregatorUseBinProto = false;
  int SampleBatchSize = 50;  // specimens per binary datagram
  std::string AggregatorURI;
  // Faults.
  std::chrono::nanoseconds FaultDuration{};
  std::chrono::nanoseconds FaultInterlude{};
  std::string FaultDetectors;  // comma-separated detector names; empty: none
  // Task runner (see RunnerOptions).
  double RobustRate = 0;  // faults per second
  std::chrono::nanoseconds RobustTimeout{};
  // Identity and network.
  std::uint64_t HostID = 0;  // never 0 once SetUpOptions has returned
  std::string Binding;
  std::string ProxyURI;  // may hold a password: log it through MaskUrl
  std::string ApiURI;
  bool OverrideOSCerts = false;
  std::string ApiToken;  // a secret: never log it (MaskSecret); never empty
  // Logging and local files.
  std::string LogDir;
  std::string LogType;
  int LogLevel = 0;
  std::int64_t LogMaxSize = 0;  // MB (1,000,000 bytes); 0: no rotation
  int LogMaxBackups = 0;        // 0: keep all
  std::string Profiling;        // "<type>/<interval>"; empty: off
  bool FetchConfig = true;
  std::string LockDir;
  std::string PidDir;
  std::string RunDir;
  std::string LinkGroup;  // may use the sniffer link besides this user and root
  // Query samples.
  bool DisableSamplingText = false;
  std::string SampleTextWhitelistText;  // parsed into the allow list at start-up
  std::chrono::nanoseconds EventResendPeriod{};
  // How long a collector whose command the server refused leaves it off.
  std::chrono::nanoseconds RedisRefusedRetry{};
  // Time between reads of latency percentiles, spikes and the slowlog; 0: off.
  std::chrono::nanoseconds RedisLatencyPeriod{};
  // Time between reads of a Sentinel's primaries and their quorum; 0: off.
  std::chrono::nanoseconds RedisSentinelPeriod{};
  // The keys whose length to read (collect::ParseWatchedKeys), and how often; 0: off.
  std::string RedisWatchKeys;
  std::chrono::nanoseconds RedisWatchKeysPeriod{};
  // The key census (collect::KeyCensus): off unless set.
  bool RedisKeyCensus = false;
  std::chrono::nanoseconds RedisKeyCensusBudget{};
  std::string RedisKeyCensusDelimiter;
  bool RedisKeyCensusNames = false;
  std::int64_t RedisKeyCensusMaxOps = 0;
  bool RedisKeyCensusOnPrimary = false;
  // Who is connected (CLIENT LIST): time between reads (0: off), the most
  // connected clients a read is made for, the idle time that counts, and the output
  // buffer bytes that give an event (0: from the server's setting).
  std::chrono::nanoseconds RedisClientsPeriod{};
  std::int64_t RedisClientsMax = 0;
  std::chrono::nanoseconds RedisClientsIdle{};
  std::int64_t RedisClientBufferLimit = 0;
  // Accepted so that a configuration shared with sibling agents is valid here;
  // nothing else in this agent reads them.
  int QueryObfuscation = 0;
  std::string TagDelimiters;
  int MaxSampleMsgLength = 0;
  int MaxSampleLength = 0;
  int SampleRateLimit = 0;
  double SampleInterval = 0;
  double SampleMinFamilyTime = 0;
  int MaxSampleSlots = 0;
  int MaxImportantSampleLength = 0;
  // How the Redis server is reached (agent::RedisTransport); local files win over
  // what the service stores.
  std::string RedisTls;  // "auto", "true" or "false"
  std::string RedisTlsCaFile;
  std::string RedisTlsCertFile;
  std::string RedisTlsKeyFile;
  std::string RedisTlsServerName;
  bool RedisTlsSkipVerify = false;
  std::string RedisSocket;
};

// The task runner's settings: RateLimit from robust-rate, Timeout from
// robust-timeout, stack traces on, no retry delay. The composition root gives
// them to the runner it builds.
services::RunOptions RunnerOptions(const Settings& settings);

// The option registry and the variables it fills. The registry binds them by
// address, so an OptionSet neither copies nor moves; the entry point owns one.
class OptionSet {
 public:
  OptionSet() = default;
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // The registry (for CurrentConfig).
  config::Config& Registry() { return registry_; }
  // The options' values now, including what SetFromService has filled since.
  Settings Current() const { return bound_; }
  // Every option's value as text, secrets unmasked: for comparing, never for
  // showing.
  std::map<std::string, std::string> Values() const;

  // Fills the options no other source set from what the service sent, and keeps
  // it for ReadOptionsAgain.
  void SetFromService(const std::map<std::string, std::string>& options);
  // The sources ReadOptionsAgain reads once more besides the environment and
  // the files: the command line SetUpOptions read, what SetFromService applied.
  const std::vector<std::string>& Args() const { return args_; }
  const std::map<std::string, std::string>& ServiceOptions() const { return service_; }

  // -check was given: the start-up is to be checked, not run (agent/check.h).
  bool CheckMode() const { return check_; }
  // In check mode, why the options could not be read or are not valid (what
  // would otherwise have ended the process); none when they are fine.
  const std::optional<Error>& ReadProblem() const { return readProblem_; }

 private:
  friend Settings SetUpOptions(OptionSet& options, const std::vector<std::string>& args);
  friend Settings ConfigInit(OptionSet& options, const std::vector<std::string>& args);
  friend Status ReadOptionsAgain(OptionSet& fresh, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& service);

  config::Config registry_;
  Settings bound_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> service_;
  // The print-only options.
  bool showBuildVersion_ = false;
  bool showLicense_ = false;
  bool helpSecret_ = false;
  bool check_ = false;  // command line only
  std::optional<Error> readProblem_;
};

// Fixes the identity, registers info-freq and vars-freq, then runs ConfigInit.
// `args` are the command-line arguments, program name excluded.
Settings SetUpOptions(OptionSet& options, const std::vector<std::string>& args);

// Registers the agent's options, parses every source and validates. Throws
// std::logic_error "Config not set" when the registry has no name.
Settings ConfigInit(OptionSet& options, const std::vector<std::string>& args);

// Reads every source into `fresh`, a new OptionSet, as SetUpOptions and
// SetFromService read them at start-up, in the same precedence: the command line
// `args`, the environment, the configuration files as they are now (the same
// list, found the same way), then `service`. Prints nothing and ends nothing:
// only a configuration file can fail here, and its error (naming the file) comes
// back. The print-only and required options are not acted on.
[[nodiscard]] Status ReadOptionsAgain(OptionSet& fresh, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& service);

// The names of a fault-detectors value: split at commas, blanks trimmed, empty
// names dropped.
std::vector<std::string> FaultDetectorNames(std::string_view list);

}  // namespace qm::agent
