// The composition root: the agent's long-running tasks and the queues that
// connect them, built once start-up is done and owned by the entry point.
//
//   qm::agent::Startup startup = qm::agent::RunStartup(options, settings);
//   qm::agent::Agent agent(startup);  // on main's stack: lives until the process ends
//   agent.Run();                      // never returns
//
// Queues: samples (20), querySamples (256), events (20) and the rendezvous queues
// vars, faultsToSend and faultsReceived; the shared ticker oneSec fires on every
// whole second. The tasks start in this order, each under the restarting task
// runner and reporting under its check-in name: the check-in loop,
// "sys.GetMissedPulsecasts", "aggregator.SendToAggregator", "sendEvents",
// "sendFaults", "faultTracker.Start", then the sniffer link and
// "sendQuerySamplesToAPI"; then the Redis bootstrap, which returns once a working
// pool exists, and "getStatus", "getVariables", "sendVarsToAPI" and "getLatency".
//
// Every task is an object the root builds with what it uses; state that must
// outlive a restart of a task by the runner belongs to the object, state of one
// run to its Run.
#pragma once

#include <memory>

#include "agent/startup.h"

namespace qm::agent {

class Agent {
 public:
  // Waits for the next whole second, then builds every task object and queue.
  // Ends the process (fatal log) when the aggregator address is unusable.
  explicit Agent(Startup& startup);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts everything above and never returns; the process ends by a signal, a
  // fatal log or the runner giving up.
  [[noreturn]] void Run();

  // The queues, the shared state and the task objects (tasks.cc).
  struct Wiring;

 private:
  std::unique_ptr<Wiring> w_;
};

}  // namespace qm::agent
