#include "platform/wake_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/io.h"

namespace qm::platform {

// Non-blocking both ways: a Wake never waits (the counter cannot realistically
// overflow, and a full counter already holds a wake-up) and Drain never waits.
WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::Wake() const noexcept {
  if (!fd_.valid()) return;
  const int saved = errno;
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
  errno = saved;
}

bool WakeFd::Drain() const {
  std::uint64_t count = 0;
  return fd_.valid() && ::read(fd_.get(), &count, sizeof count) == sizeof count;
}

Result<bool> WakeFd::WaitReadable(int fd) const {
  if (!fd_.valid()) return true;
  pollfd p[2] = {{fd, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return Fail(SysError(errno));
  }
  return p[1].revents == 0;
}

Status WakeFd::Wait() const {
  if (!fd_.valid()) return Fail(SysError(EBADF));
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    if (Drain()) return Ok();
  }
}

}  // namespace qm::platform
