// Entry point of the qm-redis-metrics agent.
#include "log/log.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  qm::log::Printf("%s starting", "qm-redis-metrics");
  return 0;
}
