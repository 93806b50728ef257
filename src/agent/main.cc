// Entry point of the qm-redis-metrics agent: the option set-up, the start-up
// sequence, then the long-running tasks, for the life of the process; or, with
// -check, the start-up checked step by step (agent/check.h).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/check.h"
#include "agent/options.h"
#include "agent/startup.h"
#include "agent/tasks.h"
#include "platform/sched.h"
#include "services/signals.h"

int main(int argc, char** argv) {
  // A dozen mostly idle task threads would each get a malloc arena of their own
  // (up to eight per core), every one keeping freed pages resident; two arenas
  // serve tasks that allocate little, once a second.
  mallopt(M_ARENA_MAX, 2);
  // Before any thread starts, so that every task inherits it: the agent yields the
  // CPU to the server it watches rather than preempting it at each hand-off.
  qm::platform::PreferBatchScheduling();
  // Before anything else: a reload asked for during start-up must not end the
  // process; it is kept for the reload task.
  qm::services::CatchReloadSignal();
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
  // Each of these lives on this stack until the process ends (a signal, a fatal
  // log or the runner giving up; Run never returns).
  qm::agent::OptionSet options;
  qm::agent::Settings settings = qm::agent::SetUpOptions(options, args);
  if (options.CheckMode()) {
    const int status = qm::agent::RunCheck(options, std::move(settings), stdout);
    std::fflush(stdout);
    std::_Exit(status);  // as the print-only options end: nothing of the agent ran
  }
  qm::agent::Startup startup = qm::agent::RunStartup(options, std::move(settings));
  qm::agent::Agent agent(startup);
  agent.Run();
}
