#include "platform/sched.h"

#include <sched.h>

namespace qm::platform {

bool PreferBatchScheduling() {
  const int policy = sched_getscheduler(0);
  if (policy == SCHED_BATCH) return true;
  if (policy != SCHED_OTHER) return false;
  const sched_param param{};  // the nice value is kept; priority must be 0
  return sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

}  // namespace qm::platform
