// A UDP socket that sends to one destination, fixed when it is opened.
//
//   auto sock = platform::OpenDatagram("udp", "127.0.0.1:8032");
//   if (!sock) return Fail(sock.error());
//   ::sendto(sock->fd.get(), data, size, MSG_NOSIGNAL, sock->To(), sock->to_len);
//
// The socket is bound to an ephemeral port on all interfaces and left unconnected:
// an ICMP error from a destination that is down for a while is never reported on a
// later send, so no datagram is lost to it once the destination is back. The
// destination is resolved once (a host name is never looked up again).
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace qm::platform {

struct Datagram {
  Fd fd;                  // closed with the record
  sockaddr_storage to{};  // the destination, in the socket's family
  socklen_t to_len = 0;

  const sockaddr* To() const { return reinterpret_cast<const sockaddr*>(&to); }
};

// Opens the socket on local address ":0" of `network` ("udp": IPv6 with IPv4
// mapped where the host has IPv6, else IPv4; "udp4"; "udp6"), then resolves
// `address` ("host:port", "[v6]:port") once; an IPv4 destination of a dual-stack
// socket is kept as a mapped address. Errors: "listen <network>: unknown network
// <network>", "listen <network> :0: socket|bind: <reason>", the host:port split's
// error, "lookup <host>: <reason>".
[[nodiscard]] Result<Datagram> OpenDatagram(std::string_view network, std::string_view address);

}  // namespace qm::platform
