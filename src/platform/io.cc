/*
 * Builds deadline-bound stream I/O from poll(2) and non-blocking calls. WaitReady is the one place
 * that sleeps; the write, read and connect functions call it and then try the operation. They all
 * take an absolute deadline, so retries and partial transfers share one time budget instead of
 * restarting it.
 */
#include "platform/io.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {

std::string SysText(int err) { return std::strerror(err); }

Error SysError(int err) {
  const bool closed = err == EPIPE || err == ECONNRESET;
  return Error(SysText(err), closed ? ErrorKind::kClosed : ErrorKind::kGeneric);
}

Status WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // Recomputed on each pass, so a wait interrupted by a signal resumes with only the time that
    // remains.
    const int timeout_ms = deadline.PollTimeoutMs();
    if (timeout_ms == 0) return Fail("i/o timeout", ErrorKind::kTimeout);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return Ok();
    // A poll that ran out (n is 0) also loops: the next pass reports the timeout, or goes on
    // waiting if the timeout had been capped.
    if (n < 0 && errno != EINTR) return Fail(SysError(errno));
  }
}

namespace {

bool Retry(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

Status WriteAll(int fd, const void* data, std::size_t size, Deadline deadline) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A socket usually has room: send at once, and wait only when it has none.
    if (deadline.Passed()) return Fail("i/o timeout", ErrorKind::kTimeout);
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = WaitReady(fd, POLLOUT, deadline); !ready) return ready;
        continue;
      }
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    // A send may take only part of the data: if 4 of 10 bytes went out, the next pass offers the
    // other 6.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<std::size_t> ReadSome(int fd, void* data, std::size_t size, Deadline deadline) {
  for (;;) {
    // The wait comes first, so an expired deadline gives a timeout even when data is already
    // queued.
    if (auto ready = WaitReady(fd, POLLIN, deadline); !ready) return Fail(ready.error());
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Readiness is only a hint; if recv then finds nothing, the loop waits again.
    if (!Retry(errno)) return Fail(SysError(errno));
  }
}

Status ReadFull(int fd, void* data, std::size_t size, Deadline deadline) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    auto n = ReadSome(fd, p + got, size - got, deadline);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF", ErrorKind::kClosed);
    got += *n;
  }
  return Ok();
}

Result<Fd> ConnectStream(const sockaddr* addr, socklen_t len, int protocol, Deadline deadline) {
  Fd s(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!s.valid()) return Fail("socket: " + SysText(errno));
  if (::connect(s.get(), addr, len) != 0) {
    // After EINTR the connection attempt carries on in the kernel, so it is waited for just like
    // EINPROGRESS rather than started again.
    if (errno != EINPROGRESS && errno != EINTR) return Fail("connect: " + SysText(errno));
    if (auto ready = WaitReady(s.get(), POLLOUT, deadline); !ready) return Fail(ready.error());
    // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds the outcome,
    // with 0 for connected.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return Fail("connect: " + SysText(err));
  }
  // Non-blocking mode was needed only to bound the connect; the other status flags are kept.
  const int flags = ::fcntl(s.get(), F_GETFL);
  ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace qm::platform
