// The agent's option set: its identity in the option registry, every option it
// accepts, and the settings they fill.
//
// configInit() runs once, first thing in main: it fixes the identity, registers
// the collector options, then ConfigInit() registers the rest, reads the command
// line, environment and configuration files, handles the print-only options and
// checks the required ones. Both end the process where a user asked only for a
// listing (status 0) or an option is wrong or missing (fatal log, status 1).
//
// The settings below are written only by the start-up task, before any other task
// exists, and read without locks afterwards (Binding is replaced once during
// start-up). They keep the names the other components know them by.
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

// The agent's option registry.
config::Config& Registry();

// Collector settings (registered by configInit).
inline int infoFreq = 1;    // 0 switches the INFO collector off
inline int varsFreq = 300;  // seconds between configuration reads; 0: off

// Aggregator.
inline bool AggregatorUseBinProto = false;
inline int SampleBatchSize = 50;
inline std::string AggregatorURI;
// Faults.
inline std::chrono::nanoseconds FaultDuration{};
inline std::chrono::nanoseconds FaultInterlude{};
// Task runner (RunOptions: RateLimit, Timeout).
inline double RobustRate = 0;
inline std::chrono::nanoseconds RobustTimeout{};
// Identity and network.
inline std::uint64_t HostID = 0;
inline std::string Binding;
inline std::string ProxyURI;
inline std::string ApiURI;
inline bool OverrideOSCerts = false;
inline std::string ApiToken;  // a secret: never log it (config::MaskSecret)
// Logging and local files.
inline std::string LogDir;
inline std::string LogType;
inline int LogLevel = 0;
inline std::int64_t LogMaxSize = 0;  // MB
inline int LogMaxBackups = 0;
inline std::string Profiling;
inline bool FetchConfig = true;
inline std::string LockDir;
inline std::string PidDir;
inline std::string RunDir;
// Query samples.
inline bool DisableSamplingText = false;
inline std::string SampleTextWhitelistText;  // parsed into the allow list at start-up
inline std::chrono::nanoseconds EventResendPeriod{};
// Accepted so that a configuration shared with sibling agents is valid here;
// nothing else in this agent reads them.
inline int QueryObfuscation = 0;
inline std::string TagDelimiters;
inline int MaxSampleMsgLength = 0;
inline int MaxSampleLength = 0;
inline int SampleRateLimit = 0;
inline double SampleInterval = 0;
inline double SampleMinFamilyTime = 0;
inline int MaxSampleSlots = 0;
inline int MaxImportantSampleLength = 0;

// The task runner's settings: RateLimit from robust-rate, Timeout from
// robust-timeout, stack traces on, no retry delay. The start-up sequence hands
// them to services::SetAgentOptions before the first task starts.
inline services::RunOptions RunnerOptions() {
  return {.RateLimit = RobustRate,
          .Timeout = RobustTimeout,
          .PrintStack = true,
          .RetryDelay = std::chrono::nanoseconds{0}};
}

// The build's package-and-version text: empty in this build.
inline const std::string godeps;

// The usage terms printed by -license.
extern const std::string_view kLicense;

// Fixes the identity, registers info-freq and vars-freq, then calls ConfigInit.
void configInit();

// Registers the agent's options, parses every source and validates. Throws
// std::logic_error "Config not set" when the registry has no name.
void ConfigInit();

// The same with a given command line (program name excluded) instead of the
// process's own arguments.
void configInit(const std::vector<std::string>& args);
void ConfigInit(const std::vector<std::string>& args);

}  // namespace qm::agent
