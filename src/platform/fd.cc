/*
 * Closes an owned descriptor at most once.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace qm::platform {

void Fd::Close() {
  // fd_ becomes -1 before close runs, so a repeated call does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace qm::platform
