/*
 * Turns a deadline into the timeout argument that poll(2) takes.
 */
#include "platform/deadline.h"

#include <algorithm>

namespace qm::platform {

int Deadline::PollTimeoutMs(Clock::time_point now) const {
  if (never()) return -1;
  if (now >= at_) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - now).count();
  // The cap keeps the value within int: thirty days left gives 1073741824.
  return static_cast<int>(std::min<long long>(left, 1LL << 30));
}

}  // namespace qm::platform
