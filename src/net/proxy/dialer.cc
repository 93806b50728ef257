/*
 * Opens plain TCP connections and holds the process-wide dialer used where no proxy applies. Dial
 * turns the network name into an address family, resolves the host, then tries the addresses in
 * order and returns the first that connects. Direct and SetDirect share one slot under direct_mu.
 * They hand out shared pointers, so a replaced dialer lives on until its last user lets go.
 */
#include "net/proxy/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>

#include "base/format.h"
#include "platform/address.h"
#include "platform/io.h"

namespace qm::net::proxy {

namespace {

// Global: the HTTP transport's route when no proxy applies.
std::mutex direct_mu;

// Call with direct_mu held, since the result refers to the shared slot itself. The default dialer
// is built on first use.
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

}  // namespace

Result<platform::Fd> TcpDialer::Dial(std::string_view network, std::string_view addr) const {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return Fail(fmt::format("dial {}: unknown network {}", network, network));
  }
  auto hp = platform::SplitHostPort(addr);
  if (!hp) return Fail(fmt::format("dial {}: {}", network, hp.error().message()));
  // One deadline serves the whole loop, and its clock starts before the lookup, so slow resolving
  // leaves less time for connecting.
  const auto deadline = platform::Deadline::After(options_.connect_timeout);

  auto addrs = platform::Resolve(
      hp->host, hp->port, {.family = family, .socktype = SOCK_STREAM, .flags = AI_ADDRCONFIG});
  if (!addrs) {
    return Fail(fmt::format("dial {}: lookup {}: {}", network, hp->host, addrs.error().message()));
  }
  Error last("no addresses");
  for (const addrinfo& ai : *addrs) {
    auto s = platform::ConnectStream(ai.ai_addr, ai.ai_addrlen, ai.ai_protocol, deadline);
    if (s) {
      if (options_.keep_alive.count() > 0) SetKeepAlive(s->get(), options_.keep_alive);
      return s;
    }
    last = s.error();
    // The addresses share the deadline, so a timeout ends the loop.
    if (last.timeout()) break;
  }
  return Fail(fmt::format("dial {} {}: {}", network, addr, last.message()), last.kind());
}

DialerPtr Direct() {
  std::lock_guard lock(direct_mu);
  return DirectSlot();
}

void SetDirect(DialerPtr dialer) {
  std::lock_guard lock(direct_mu);
  DirectSlot() = std::move(dialer);
}

}  // namespace qm::net::proxy
