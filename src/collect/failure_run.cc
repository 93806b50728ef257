#include "collect/failure_run.h"

#include "log/log.h"

namespace qm::collect {

void FailureRun::Failed(std::string_view message) {
  if (failures_++ == 0) {
    log::Print(message);
  } else {
    log::Debug(message);
  }
}

void FailureRun::Succeeded() {
  if (failures_ == 0) return;
  log::Info("{} again after {} failed ticks", what_, failures_);
  failures_ = 0;
}

}  // namespace qm::collect
