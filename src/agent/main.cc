// Entry point of the qm-redis-metrics agent: the option set-up, the start-up
// sequence, then the long-running tasks, for the life of the process.
#include "agent/options.h"
#include "agent/startup.h"
#include "agent/tasks.h"

int main() {
  qm::agent::Startup startup = qm::agent::RunStartup(qm::agent::SetUpOptions());
  qm::agent::RunAgent(startup);
}
