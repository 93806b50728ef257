// The agent's start-up sequence: runs once on the main thread, after the options
// are read and before the entry point starts the long-running tasks.
//
// In order: the API client; the network set-up ("bad proxy: " and a fatal end on
// error); the agent configuration fetched from the API when fetch-config is set
// (it fills only options no other source set); the log destination (file with
// rotation, syslog, or stderr, else "illegal value for --log-type:"); the log
// level; the single-instance lock (skipped for a supervisor's child: a second
// instance writes "another instance appears to be running" to standard error and
// exits with status 1; any other lock error, such as an unsafe lock directory,
// writes its own text there and exits with status 1); the start-up line; the
// interrupt handler; the configuration report; the profiling upload; the check-in
// sender with the first check-in and the "Agent Startup" event; the sample-text
// allow list; the reload task (agent/reload.h), which runs a reload for every
// SIGHUP, one that came during start-up included. Fatal steps end the process
// with status 1.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/options.h"
#include "api/client.h"
#include "base/error.h"
#include "collect/bootstrap.h"
#include "services/checkin.h"

namespace qm::agent {

// What the sequence leaves behind for the entry point. Keep it alive for the life
// of the process: it owns the interrupt handler's, the reload's and the
// profiler's threads.
struct Startup {
  // The options in force: those read at set-up, completed by what the API sent.
  Settings settings;
  std::unique_ptr<api::Client> ApiClient;
  // Sends through ApiClient; the check-in task of the tasks goes on with it.
  std::unique_ptr<services::CheckinSender> Checkins;
  // Query ids whose sample text is sent although disable-sampling-text is set.
  std::set<std::uint64_t> SampleTextWhitelist;
  std::jthread interrupts;                  // ends the process on SIGINT/SIGTERM
  std::jthread profiling;                   // only when profiling was asked for
  std::jthread reloads;                     // reloads on SIGHUP
  std::vector<std::jthread> streamCopiers;  // a supervisor's streams, copied into the log
};

// Runs the sequence with the options read at set-up (`settings`, from `options`,
// which the configuration fetched from the API completes); returns only when
// start-up may go on.
Startup RunStartup(OptionSet& options, Settings settings);

// "<agent>_<host>": the log file's stem, the syslog tag and the lock file's name.
std::string InstanceName(const Settings& o);

// The agent configuration the API serves for `host`, applied to `options` (it
// fills only options no other source set). The error is the request's.
[[nodiscard]] Status FetchConfigFromApi(OptionSet& options, api::Client& client,
                                        std::uint64_t host);

// The redis-tls mode must be "auto", "true" or "false": else
// "illegal value for --redis-tls:<value>".
[[nodiscard]] Status CheckRedisTlsMode(const Settings& o);

// What is weak in the Redis TLS settings, each as one warning: a server whose
// certificate is not verified, a client key file (or the certificate file that
// holds the key) that group or others may read. Empty when nothing is.
std::vector<std::string> RedisTlsWarnings(const Settings& o);

// How the Redis server is reached, from the redis-tls and redis-socket options.
collect::RedisTransport RedisTransportOf(const Settings& o);

// The sample-text allow list: decimal query ids separated by ", " (comma and
// blank). "12, 34" gives {12, 34}; "12,34" is one piece that does not parse. The
// first bad piece is the error (`parsing "12,34": invalid syntax`, or `... value
// out of range`). An empty text gives an empty set.
[[nodiscard]] Result<std::set<std::uint64_t>> ParseSampleTextWhitelist(std::string_view text);

}  // namespace qm::agent
