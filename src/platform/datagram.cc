/*
 * Opens a wildcard-bound UDP socket, then resolves the destination and stores it in a form that
 * socket's family accepts. The family is settled first because it decides which resolved addresses
 * are usable and whether an IPv4 one must be mapped. The socket lives in the returned record from
 * the start, so each early return closes it.
 */
#include "platform/datagram.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/address.h"
#include "platform/io.h"

namespace qm::platform {

Result<Datagram> OpenDatagram(std::string_view network, std::string_view address) {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Fail("listen " + std::string(network) + ": unknown network " + std::string(network));
  }
  Datagram d;
  // "udp" is dual-stack where the host has IPv6, so the destination may be either.
  int family = network == "udp4" ? AF_INET : AF_INET6;
  d.fd = Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Only "udp" falls back to IPv4 when the host lacks IPv6; "udp6" reports the socket error
  // instead.
  if (!d.fd.valid() && network == "udp" && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    d.fd = Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  const std::string listen = "listen " + std::string(network) + " :0: ";
  if (!d.fd.valid()) return Fail(listen + "socket: " + SysText(errno));
  if (family == AF_INET6) {
    // Set explicitly in both cases because the default is a system setting, and before bind, after
    // which it can no longer be changed.
    const int v6only = network == "udp6" ? 1 : 0;
    ::setsockopt(d.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);  // any address, port 0
  const socklen_t local_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(d.fd.get(), reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return Fail(listen + "bind: " + SysText(errno));
  }

  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  // This may differ from the socket's family: "udp" asks for both kinds even after the IPv4
  // fallback, and the loop below drops what cannot be reached.
  const int want = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  auto addrs = Resolve(hp->host, hp->port, {.family = want, .socktype = SOCK_DGRAM});
  if (!addrs) {
    return Fail("lookup " + (hp->host.empty() ? std::string(address) : hp->host) + ": " +
                addrs.error().message());
  }
  // Prefer an address the socket can reach: IPv4 first for an IPv4 socket.
  const addrinfo* pick = nullptr;
  for (const addrinfo& ai : *addrs) {
    if (family == AF_INET && ai.ai_family != AF_INET) continue;
    if (!pick || (ai.ai_family == AF_INET && pick->ai_family != AF_INET)) pick = &ai;
  }
  if (!pick) return Fail("lookup " + hp->host + ": no suitable address");
  if (family == AF_INET6 && pick->ai_family == AF_INET) {
    // An IPv4 destination on the dual-stack socket goes as a mapped address.
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = in4->sin_port;
    in6.sin6_addr.s6_addr[10] = 0xff;
    in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6.sin6_addr.s6_addr[12], &in4->sin_addr, 4);
    std::memcpy(&d.to, &in6, sizeof in6);
    d.to_len = sizeof in6;
  } else {
    std::memcpy(&d.to, pick->ai_addr, pick->ai_addrlen);
    d.to_len = pick->ai_addrlen;
  }
  return d;
}

}  // namespace qm::platform
