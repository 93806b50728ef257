// Entry point of the qm-redis-metrics agent: the option set-up, the start-up
// sequence, then the long-running tasks, for the life of the process.
#include <malloc.h>

#include "agent/options.h"
#include "agent/startup.h"
#include "agent/tasks.h"

int main() {
  // A dozen mostly idle task threads would each get a malloc arena of their own
  // (up to eight per core), every one keeping freed pages resident; two arenas
  // serve tasks that allocate little, once a second.
  mallopt(M_ARENA_MAX, 2);
  qm::agent::Startup startup = qm::agent::RunStartup(qm::agent::SetUpOptions());
  qm::agent::RunAgent(startup);
}
