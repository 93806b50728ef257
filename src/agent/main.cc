// Entry point of the qm-redis-metrics agent.
#include "agent/options.h"
#include "log/log.h"

int main() {
  qm::agent::configInit();
  qm::log::Printf("%s version %v on host %d: options read", qm::agent::Registry().Name,
                  qm::agent::Registry().Version, qm::agent::HostID);
  return 0;
}
