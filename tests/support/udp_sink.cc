/*
 * Binds an IPv4 loopback datagram socket and returns each datagram as a string; set-up failures
 * are recorded with EXPECT, so the constructor runs on after one.
 */
#include "support/udp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qm::testing {

UdpSink::UdpSink(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Room for bursts of datagrams the test reads later.
  const int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // With port 0 the kernel picks the port during bind, so the number is read back.
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port_ = ntohs(a.sin_port);
}

UdpSink::~UdpSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UdpSink::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<std::string> UdpSink::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than the biggest UDP payload, so nothing is cut off. An empty datagram gives an empty
  // string, not nullopt.
  std::string buf(65536, '\0');
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace qm::testing
