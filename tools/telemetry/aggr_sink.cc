// qm-aggr-sink: listens on a UDP address and prints every value it receives, from
// text or binary datagrams, one line per value:
//
//   <host> <name> <value> <type> <timestamp>
//
// Text datagrams carry no time; their values get the time of arrival. Datagrams
// that cannot be read are reported on standard error and skipped. Once the socket
// is bound, standard error says where ("qm-aggr-sink: listening on 127.0.0.1:8032";
// port 0 picks a free one).
//
//   qm-aggr-sink [[-listen] 127.0.0.1:8032] [-count N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/address.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "telemetry/aggr_wire.h"

namespace {

using qm::platform::Fd;

int Usage() {
  std::fprintf(stderr, "usage: qm-aggr-sink [[-listen] host:port] [-count N]\n");
  return 2;
}

// A UDP socket bound to `addr` ("host:port", "[::1]:port", ":port"); an invalid fd
// after reporting why on standard error.
Fd Listen(const std::string& addr) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "qm-aggr-sink: listen %s: %s\n", addr.c_str(), why.c_str());
    return Fd();
  };
  auto hp = qm::platform::SplitHostPort(addr);
  if (!hp) {
    std::fprintf(stderr, "qm-aggr-sink: %s\n", hp.error().message().c_str());
    return Fd();
  }
  auto addrs =
      qm::platform::Resolve(hp->host, hp->port, {.socktype = SOCK_DGRAM, .flags = AI_PASSIVE});
  if (!addrs) return fail(addrs.error().message());
  if (addrs->empty()) return fail("no address");
  const addrinfo& ai = *addrs->begin();
  Fd fd(::socket(ai.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    return fail(qm::platform::SysText(errno));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return fail(qm::platform::SysText(errno));
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&bound);
  const int port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  std::fprintf(
      stderr, "qm-aggr-sink: listening on %s\n",
      qm::platform::JoinHostPort(qm::platform::NumericHost(sa, len), std::to_string(port)).c_str());
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8032";
  long count = -1;  // values to print before exiting; -1: forever
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-listen" || a == "--listen") && i + 1 < argc) {
      listen = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      listen = a;  // the address alone, as in "qm-aggr-sink 127.0.0.1:8032"
    } else if ((a == "-count" || a == "--count") && i + 1 < argc) {
      count = std::strtol(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  const Fd fd = Listen(listen);
  if (!fd.valid()) return 1;
  std::string buf(65536, '\0');
  std::string line;
  while (count != 0) {
    const ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "qm-aggr-sink: recv: %s\n", std::strerror(errno));
      return 1;
    }
    auto obs = qm::telemetry::ParseDatagram(
        std::string_view(buf.data(), static_cast<std::size_t>(n)), qm::telemetry::Now());
    if (!obs) {
      std::fprintf(stderr, "qm-aggr-sink: bad datagram (%zd bytes): %s\n", n,
                   obs.error().message().c_str());
      continue;
    }
    for (const auto& o : *obs) {
      line.clear();
      // The text form of the value, the same as the text protocol writes it; the
      // host is always shown (0 when unknown).
      line += std::to_string(o.Host) + " ";
      if (o.Type == 'c' || o.Type == 'd' || o.Type == 'g' || o.Type == 't') {
        qm::telemetry::AppendTextLine(&line, 0, {o.Name, o.Value, o.Type});
      } else {  // only a foreign binary sender can get here
        line += o.Name + " ";
        qm::telemetry::AppendPlainFloat(&line, o.Value);
        line += " type" + std::to_string(o.Type);
      }
      line += " " + std::to_string(static_cast<std::uint32_t>(o.Timestamp)) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      if (count > 0 && --count == 0) break;
    }
    std::fflush(stdout);
  }
  return 0;
}
