// The agent's option set: its identity in the option registry, every option it
// accepts, and the immutable Settings value they fill.
//
//   int main() {
//     const qm::agent::Settings settings = qm::agent::SetUpOptions();
//     qm::api::Client api({.BaseURI = settings.ApiURI, .Token = settings.ApiToken});
//     ...
//   }
//
// SetUpOptions() runs once, first thing in main: it fixes the identity, registers
// the collector options, then ConfigInit() registers the rest, reads the command
// line, environment and configuration files, handles the print-only options and
// checks the required ones. Both end the process where a user asked only for a
// listing (status 0) or an option is wrong or missing (fatal log, status 1).
//
// The registry keeps the variables it fills inside this component; callers get
// copies. Options applied later through Registry().SetMultiple (the configuration
// fetched from the API at start-up) show in the next CurrentSettings() value.
// Everything here is for the start-up task only, before any other task exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
};

// The task runner's settings: RateLimit from robust-rate, Timeout from
// robust-timeout, stack traces on, no retry delay. The start-up sequence hands
// them to services::SetAgentOptions before the first task starts.
services::RunOptions RunnerOptions(const Settings& settings);

// The agent's option registry (for CurrentConfig and SetMultiple).
config::Config& Registry();

// Fixes the identity, registers info-freq and vars-freq, then runs ConfigInit.
// Without `args`, the process's own arguments (program name excluded).
Settings SetUpOptions();
Settings SetUpOptions(const std::vector<std::string>& args);

// Registers the agent's options, parses every source and validates. Throws
// std::logic_error "Config not set" when the registry has no name.
Settings ConfigInit();
Settings ConfigInit(const std::vector<std::string>& args);

// The options' values now, including what SetMultiple has filled since.
Settings CurrentSettings();

}  // namespace qm::agent
