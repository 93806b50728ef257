#include "redis/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/format.h"

namespace qm::redis::internal {
namespace {

Error ClosedError() { return Error("use of closed network connection", ErrorKind::kClosed); }

// The system's text for `err` in lower case, as the agent's messages are written.
std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error ErrnoError(const char* op, int err) {
  const ErrorKind kind = (err == ECONNRESET || err == EPIPE) ? ErrorKind::kClosed
                                                             : ErrorKind::kGeneric;
  return Error(Sprintf("%s: %s", op, SysText(err)), kind);
}

}  // namespace

Socket::~Socket() { ::close(fd_); }

void Socket::Shutdown() {
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Status Socket::Wait(short events, const Deadline& deadline, const char* op) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        return Fail(Sprintf("%s: i/o timeout", op), ErrorKind::kTimeout);
      }
      // Round up so a wait never ends just before its deadline.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd pfd{fd_, events, 0};
    const int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(op, errno));
    }
    if (r > 0) return Ok();
  }
}

Status Socket::WriteAll(const char* data, std::size_t n, const Deadline& deadline) {
  while (n > 0) {
    if (shut_.load()) return Fail(ClosedError());
    if (auto w = Wait(POLLOUT, deadline, "write"); !w) return w;
    const ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (shut_.load()) return Fail(ClosedError());
      return Fail(ErrnoError("write", errno));
    }
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return Ok();
}

Result<std::size_t> Socket::ReadSome(char* data, std::size_t n, const Deadline& deadline) {
  for (;;) {
    if (shut_.load()) return Fail(ClosedError());
    if (auto w = Wait(POLLIN, deadline, "read"); !w) return Fail(w.error());
    const ssize_t r = ::recv(fd_, data, n, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (shut_.load()) return Fail(ClosedError());
      return Fail(ErrnoError("read", errno));
    }
    if (r == 0 && shut_.load()) return Fail(ClosedError());
    return static_cast<std::size_t>(r);
  }
}

Result<std::unique_ptr<Socket>> Socket::Connect(std::string_view network,
                                                std::string_view address) {
  const std::string addr(address);
  if (network == "unix") {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (addr.size() >= sizeof sun.sun_path) {
      return Fail(Sprintf("dial unix %s: path too long", addr));
    }
    std::memcpy(sun.sun_path, addr.data(), addr.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrnoError(("dial unix " + addr).c_str(), errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Sprintf("dial unix %s: connect: %s", addr, SysText(err)));
    }
    return std::make_unique<Socket>(fd);
  }

  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Fail(Sprintf("dial %s %s: unknown network %s", network, addr, network));
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Sprintf("dial %s %s: missing port in address", network, addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Fail(Sprintf("dial %s %s: lookup %s: %s", network, addr, host, ::gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  int last_err = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      // Commands are small and written in one flush; do not hold them back.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<Socket>(fd);
    }
    last_err = errno;
    ::close(fd);
  }
  return Fail(Sprintf("dial %s %s: connect: %s", network, addr, SysText(last_err)));
}

}  // namespace qm::redis::internal
