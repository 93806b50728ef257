// The datagram socket the aggregator client sends through.
#include "platform/datagram.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "support/udp_sink.h"

namespace qm::platform {
namespace {

// The payload is the network name itself, so the two rounds send different datagrams, and one left
// over from the "udp" round could not pass for the "udp4" one.
TEST(OpenDatagram, SendsToTheDestinationFromEveryNetwork) {
  testing::UdpSink sink;
  struct Case {
    const char* network;
    int family;  // of the socket and its destination
  } cases[] = {{"udp", AF_INET6}, {"udp4", AF_INET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    auto d = OpenDatagram(c.network, sink.address());
    // This must stop the test on failure, because the lines below dereference d.
    ASSERT_TRUE(d) << d.error().message();
    // An IPv4 destination of the dual-stack socket is a mapped address.
    EXPECT_EQ(d->to.ss_family, c.family);
    const std::string_view m = c.network;
    // The address and its length come from the same result as the descriptor, so family, address
    // and socket match.
    ASSERT_EQ(::sendto(d->fd.get(), m.data(), m.size(), MSG_NOSIGNAL, d->To(), d->to_len),
              static_cast<ssize_t>(m.size()));
    EXPECT_EQ(sink.Receive(), std::string(m));
  }
}

TEST(OpenDatagram, Errors) {
  struct Case {
    const char* network;
    const char* address;
    // The whole text is compared, prefix included: a bad port name is reported behind "lookup" and
    // the host, the malformed addresses behind "address".
    const char* error;
  } cases[] = {
      {"tcp", "127.0.0.1:1", "listen tcp: unknown network tcp"},
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"udp", "::1:80", "address ::1:80: too many colons in address"},
      {"udp", "127.0.0.1:no-such-service",
       "lookup 127.0.0.1: Servname not supported for ai_socktype"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto d = OpenDatagram(c.network, c.address);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qm::platform
