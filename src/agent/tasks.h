// The agent's long-running tasks and the queues that connect them: the wiring the
// entry point runs once start-up is done.
//
// Queues: samples (20), querySamples (256), events (20) and the rendezvous queues
// vars, faultsToSend and faultsReceived; the shared ticker oneSec fires on every
// whole second. The tasks start in this order, each under the restarting task
// runner and reporting under its check-in name: the check-in loop,
// "sys.GetMissedPulsecasts", "aggregator.SendToAggregator", "sendEvents",
// "sendFaults", "faultTracker.Start", then the sniffer link and
// "sendQuerySamplesToAPI"; then the Redis bootstrap, which returns once a working
// pool exists, and "getStatus", "getVariables" and "sendVarsToAPI".
#pragma once

#include "agent/startup.h"

namespace qm::agent {

// Waits for the next whole second, starts everything above and never returns;
// the process ends by a signal, a fatal log or the runner giving up.
[[noreturn]] void RunAgent(Startup& startup);

}  // namespace qm::agent
