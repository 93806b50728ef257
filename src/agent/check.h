// The start-up check (-check): the start-up's own steps run as far as they go
// without the tasks, each printed as one line, "<step>: ok" or
// "<step>: FAILED: <reason>", so an operator can tell what keeps an installation
// from working before running it.
//
//   options read (command line, environment): ok
//   lock directory usable (/var/lock/quillmark): ok
//   API reachable and token accepted (https://api.quillmark.io/api): ok
//   credentials fetched: ok
//   endpoint 127.0.0.1:6379 connect: ok
//   endpoint 127.0.0.1:6379 auth: ok
//   endpoint 127.0.0.1:6379 client setname: ok
//   endpoint 127.0.0.1:6379 ping: ok
//   INFO permitted: ok
//   CONFIG GET permitted: ok
//   LATENCY LATEST permitted: ok
//   SLOWLOG GET permitted: ok
//   LATENCY HISTOGRAM permitted: ok
//   aggregator address resolvable (127.0.0.1:8032): ok
//   sniffer socket directory usable (/var/run/quillmark/qm-redis-metrics_7): ok
//
// Every step is printed; one that cannot run because an earlier one failed reads
// "<step>: skipped: <why>". The endpoints are tried as the agent tries them, in
// order until one answers PING; a variation that fails before another answers is
// printed with its failure, but the agent would go on with the next one, so it
// does not fail the check. The collectors' permissions are told by sending their
// commands once (INFO, CONFIG GET *, LATENCY LATEST, SLOWLOG GET 1, LATENCY
// HISTOGRAM) on the endpoint
// that answered: all only read.
//
// Nothing is kept or sent that the running agent owns or sends: the lock is taken
// and dropped at once (held by a running agent: ok, said so), no directory or
// file is made, no check-in, event or telemetry goes out, and the log stays on
// standard error. The configuration the API serves is fetched and applied, as at
// start-up, but not reported back. Secrets never appear in the lines: the token,
// the Redis password and URL credentials are masked.
#pragma once

#include <cstdio>

#include "agent/options.h"

namespace qm::agent {

// Runs the check with the options read at set-up and prints its lines to `out`.
// Returns the exit status: 0 when no step failed, else 1.
int RunCheck(OptionSet& options, Settings settings, std::FILE* out);

}  // namespace qm::agent
