// qm-aggr-sink: listens on a UDP address and prints every value it receives, from
// text or binary datagrams, one line per value:
//
//   <host> <name> <value> <type> <timestamp>
//
// Text datagrams carry no time; their values get the time of arrival. Datagrams
// that cannot be read are reported on standard error and skipped.
//
//   qm-aggr-sink [-listen 127.0.0.1:8032] [-count N]
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "telemetry/aggr_wire.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: qm-aggr-sink [-listen host:port] [-count N]\n");
  return 2;
}

int Listen(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "qm-aggr-sink: address %s: missing port\n", addr.c_str());
    return -1;
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = addr.substr(colon + 1);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res)) {
    std::fprintf(stderr, "qm-aggr-sink: %s: %s\n", addr.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::fprintf(stderr, "qm-aggr-sink: listen %s: %s\n", addr.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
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
    } else if ((a == "-count" || a == "--count") && i + 1 < argc) {
      count = std::strtol(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  const int fd = Listen(listen);
  if (fd < 0) return 1;
  std::string buf(65536, '\0');
  std::string line;
  while (count != 0) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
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
  close(fd);
  return 0;
}
