// UdpSink: a UDP socket on a free loopback port that stands in for a datagram
// receiver (the metrics aggregator) in tests. Closed in its destructor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qm::testing {

class UdpSink {
 public:
  UdpSink() : UdpSink(0) {}  // binds 127.0.0.1:0; fails the test on error
  // Binds 127.0.0.1:`port` (0: a free one), e.g. again on the port of a sink gone.
  explicit UdpSink(int port);
  ~UdpSink();
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  int port() const { return port_; }
  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qm::testing
