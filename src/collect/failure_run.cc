#include "collect/failure_run.h"

#include "base/format.h"
#include "log/log.h"

namespace qm::collect {

void FailureRun::Failed(std::string_view message) {
  // The failures carry what a server answered (error replies with any bytes).
  const std::string line = ForLog(message);
  if (failures_++ == 0) {
    log::Print(line);
  } else {
    log::Debug(line);
  }
}

void FailureRun::Succeeded() {
  if (failures_ == 0) return;
  log::Info("{} again after {} failed ticks", what_, failures_);
  failures_ = 0;
}

}  // namespace qm::collect
