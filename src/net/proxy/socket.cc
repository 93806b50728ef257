/*
 * Provides descriptor closing and deadline-bound I/O on stream sockets. WriteAll and ReadFull loop
 * over partial transfers and call WaitReady before each one, so the deadline covers the whole
 * transfer and does not restart with each piece.
 */
#include "net/proxy/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::net::proxy {

void Socket::Close() {
  // The member is set to -1 before closing, so a second Close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != NoDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("i/o timeout", ErrorKind::kTimeout);
      // The cast to milliseconds rounds down, so one is added: 5.7 ms left waits 6 ms, not 5. The
      // cap keeps the value within int; a wait cut short by it just goes round the loop again.
      timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(std::strerror(errno));
  }
}

Status WriteAll(int fd, const void* data, std::size_t size, Deadline deadline) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (auto ready = WaitReady(fd, POLLOUT, deadline); !ready) return ready;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, and MSG_DONTWAIT
    // keeps a blocking socket from waiting past the deadline.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}

Status ReadFull(int fd, void* data, std::size_t size, Deadline deadline) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    if (auto ready = WaitReady(fd, POLLIN, deadline); !ready) return ready;
    ssize_t n = ::recv(fd, p + got, size - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(std::strerror(errno));
    }
    if (n == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF", ErrorKind::kClosed);
    got += static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace qm::net::proxy
