#include "net/proxy/dialer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace qm::net::proxy {

namespace {

std::mutex direct_mu;

DialerPtr& DirectSlot() {
  static DialerPtr direct = std::make_shared<TcpDialer>();
  return direct;
}

void SetKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int secs = static_cast<int>(period.count());
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Connects one resolved address, giving up at `deadline`.
Result<Socket> ConnectOne(const addrinfo& ai, Deadline deadline) {
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!s.valid()) return Fail(Sprintf("socket: %s", std::strerror(errno)));
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Fail(Sprintf("connect: %s", std::strerror(errno)));
    if (auto ready = WaitReady(s.fd(), POLLOUT, deadline); !ready) return Fail(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Sprintf("connect: %s", std::strerror(err)));
  }
  int flags = fcntl(s.fd(), F_GETFL);
  fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace

Result<Socket> TcpDialer::Dial(std::string_view network, std::string_view addr) const {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return Fail(Sprintf("dial %s: unknown network %s", network, network));
  }
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Sprintf("dial %s: %s", network, hp.error().message()));
  auto [host, port] = *hp;
  const Deadline deadline = DeadlineAfter(options_.connect_timeout);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Fail(Sprintf("dial %s: lookup %s: %s", network, host,
                        rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);

  Error last("no addresses");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto s = ConnectOne(*ai, deadline);
    if (s) {
      if (options_.keep_alive.count() > 0) SetKeepAlive(s->fd(), options_.keep_alive);
      return s;
    }
    last = s.error();
    if (last.timeout()) break;
  }
  return Fail(Sprintf("dial %s %s: %s", network, addr, last.message()), last.kind());
}

DialerPtr Direct() {
  std::lock_guard lock(direct_mu);
  return DirectSlot();
}

void SetDirect(DialerPtr dialer) {
  std::lock_guard lock(direct_mu);
  DirectSlot() = std::move(dialer);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Sprintf("address %s: %s", addr, why)); };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t after_host;  // where ':' must stand
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    after_host = end + 1;
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    after_host = colon;
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail(host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                           : "unexpected ']' in address");
    }
  }
  std::string_view port = addr.substr(after_host + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return fail(port.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                         : "unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

}  // namespace qm::net::proxy
