// Entry point of the qm-redis-metrics agent.
#include "agent/options.h"
#include "log/log.h"

int main() {
  const qm::agent::Settings settings = qm::agent::SetUpOptions();
  qm::log::Printf("%s version %v on host %d: options read", qm::agent::Registry().Name,
                  qm::agent::Registry().Version, settings.HostID);
  return 0;
}
