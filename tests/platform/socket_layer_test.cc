// The shared socket layer: host:port splitting, resolving, deadlines and blocking
// I/O over real socket pairs and a real loopback listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "platform/address.h"
#include "platform/deadline.h"
#include "platform/fd.h"
#include "platform/io.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// Each row either splits into host and port or fails with the exact text given. The rule being
// pinned is how colons are counted: without brackets a host may hold none under kRequired, while
// kOptional takes the last colon as the separator, so "::1:6379" gives "::1" and "6379" there and
// an error under kRequired.
TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string_view addr;
    Ipv6Brackets brackets;
    // An empty error means the split must succeed; host and port are compared only in that case.
    // Either of them may be empty, as in ":80" and "host:".
    std::string host, port, error;
  };
  constexpr auto kReq = Ipv6Brackets::kRequired;
  constexpr auto kOpt = Ipv6Brackets::kOptional;
  const Case cases[] = {
      {"127.0.0.1:6379", kReq, "127.0.0.1", "6379", ""},
      {"[::1]:6379", kReq, "::1", "6379", ""},
      {":80", kReq, "", "80", ""},
      {"host:", kReq, "host", "", ""},
      {"::1:6379", kOpt, "::1", "6379", ""},
      {"[::1]:6379", kOpt, "::1", "6379", ""},
      {"no-port", kReq, "", "", "address no-port: missing port in address"},
      {"::1:6379", kReq, "", "", "address ::1:6379: too many colons in address"},
      {"[::1]", kReq, "", "", "address [::1]: missing port in address"},
      {"[::1:80", kReq, "", "", "address [::1:80: missing ']' in address"},
      {"[::1]:80:81", kReq, "", "", "address [::1]:80:81: too many colons in address"},
      {"[::1]x:80", kReq, "", "", "address [::1]x:80: missing port in address"},
      {"a]:80", kReq, "", "", "address a]:80: unexpected ']' in address"},
      {"a:[80", kReq, "", "", "address a:[80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.addr, c.brackets);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.addr << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.addr;
      EXPECT_EQ(got->port, c.port) << c.addr;
    } else {
      ASSERT_FALSE(got) << c.addr;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Joining puts brackets round a host that contains colons, so the result can be split again
  // under kRequired.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

TEST(ResolveTest, LiteralsNamesAndFailures) {
  auto v4 = Resolve("127.0.0.1", "6379", {.family = AF_INET, .socktype = SOCK_STREAM});
  ASSERT_TRUE(v4) << v4.error().message();
  ASSERT_FALSE(v4->empty());
  const addrinfo& first = *v4->begin();
  EXPECT_EQ(NumericHost(first.ai_addr, first.ai_addrlen), "127.0.0.1");
  // The port is stored in network byte order, hence ntohs before the comparison.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(first.ai_addr)->sin_port), 6379);

  auto local = Resolve("localhost", "", {.socktype = SOCK_STREAM});
  ASSERT_TRUE(local) << local.error().message();
  // The count guards against an empty result, for which the checks inside the loop would pass
  // without running. Either loopback family is accepted, since the order and number of entries
  // depend on the host's configuration.
  int n = 0;
  for (const addrinfo& ai : *local) {
    const std::string text = NumericHost(ai.ai_addr, ai.ai_addrlen);
    EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    ++n;
  }
  EXPECT_GT(n, 0);

  // The host is a valid literal, so the failure can only come from the service name.
  auto bad = Resolve("127.0.0.1", "no-such-service", {.socktype = SOCK_DGRAM});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Servname not supported for ai_socktype");
}

// A zero or negative duration means no limit, not an immediate timeout, and poll receives -1 for
// it, which waits without end.
TEST(DeadlineTest, NeverAfterAndPollTimeout) {
  EXPECT_TRUE(Deadline().never());
  EXPECT_EQ(Deadline(), Deadline::Never());
  EXPECT_TRUE(Deadline::After(0ms).never());
  EXPECT_TRUE(Deadline::After(-5s).never());
  EXPECT_EQ(Deadline().PollTimeoutMs(), -1);

  const auto now = Deadline::Clock::now();
  // 1500us is 1.5 ms and poll counts whole milliseconds. Rounding down to 1 would wake the caller
  // before the deadline, so 2 is expected.
  const Deadline d(now + 1500us);
  EXPECT_EQ(d.PollTimeoutMs(now), 2);  // rounded up, never short of the deadline
  EXPECT_EQ(d.PollTimeoutMs(now + 1500us), 0);
  EXPECT_FALSE(d.Passed(now));
  EXPECT_TRUE(d.Passed(now + 2ms));
  // 48h * 365 is about 63 billion milliseconds, more than an int holds, so the timeout is capped
  // at 1 << 30, roughly 12 days.
  EXPECT_EQ(Deadline(now + 48h * 365).PollTimeoutMs(now), 1 << 30);
}

// Owns both ends; a test closes one of them early to play a peer that has gone away.
struct Pair {
  Fd a, b;
};

Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// One descriptor passes through several owners, and exactly one may close it. Every handover
// leaves the source invalid, which keeps the number from being closed twice.
TEST(FdTest, MoveReleaseAndClose) {
  Pair p = SocketPair();
  const int raw = p.a.get();
  Fd moved(std::move(p.a));
  EXPECT_FALSE(p.a.valid());
  EXPECT_EQ(moved.get(), raw);
  Fd other;
  other = std::move(moved);
  EXPECT_EQ(other.get(), raw);
  // Release gives up the number without closing it, so it has to be wrapped again; otherwise the
  // peer would never see the end of the stream.
  const int released = other.Release();
  EXPECT_FALSE(other.valid());
  other.Close();  // nothing to close
  Fd back(released);
  back.Close();
  // The peer sees end of stream once the last owner closed.
  char c;
  // Zero bytes read is success and means end of stream. The limit turns a descriptor left open by
  // mistake into a failure instead of a hang.
  auto n = ReadSome(p.b.get(), &c, 1, Deadline::After(5s));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(IoTest, ReadsWritesTimeoutsAndEndOfStream) {
  Pair p = SocketPair();
  ASSERT_TRUE(WriteAll(p.a.get(), "hello", 5, Deadline::Never()));
  char buf[8];
  ASSERT_TRUE(ReadFull(p.b.get(), buf, 5, Deadline::After(5s)));
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A silent peer: the deadline ends the wait with a timeout error.
  auto st = ReadFull(p.b.get(), buf, 1, Deadline::After(20ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "i/o timeout");
  EXPECT_TRUE(st.error().timeout());
  // A deadline already passed fails before waiting.
  EXPECT_FALSE(WaitReady(p.b.get(), POLLIN, Deadline(Deadline::Clock::now() - 1s)));

  // Part of an item, then the end of the stream.
  ASSERT_TRUE(WriteAll(p.a.get(), "ab", 2, Deadline::Never()));
  // The two bytes already written stay readable after the close. ReadFull gets 2 of 4 and reports
  // "unexpected EOF"; the next call finds nothing at all and reports plain "EOF".
  p.a.Close();
  st = ReadFull(p.b.get(), buf, 4, Deadline::After(5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  EXPECT_TRUE(st.error().is(ErrorKind::kClosed));
  st = ReadFull(p.b.get(), buf, 1, Deadline::After(5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "EOF");

  // Writing to a closed peer is a closed-connection error, not a signal.
  st = WriteAll(p.b.get(), "x", 1, Deadline::After(5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Broken pipe");
  EXPECT_TRUE(st.error().is(ErrorKind::kClosed));
}

TEST(IoTest, ReaderWakesWhenDataArrives) {
  Pair p = SocketPair();
  // Declared after the pair, so it is joined before the descriptors close. The reader may start
  // before or after the write; both orders must pass.
  std::jthread writer([&] { ASSERT_TRUE(WriteAll(p.a.get(), "x", 1, Deadline::Never())); });
  char c = 0;
  ASSERT_TRUE(ReadFull(p.b.get(), &c, 1, Deadline::Never()));
  EXPECT_EQ(c, 'x');
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back into addr for
// both connects.
TEST(ConnectStreamTest, LoopbackListenerAndRefusal) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto conn = ConnectStream(reinterpret_cast<sockaddr*>(&addr), len, 0, Deadline::After(5s));
  ASSERT_TRUE(conn) << conn.error().message();
  // Accepting after the connect works on one thread because the kernel completes the handshake
  // into the listen queue.
  Fd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(WriteAll(conn->get(), "ok", 2, Deadline::After(5s)));
  char buf[2];
  ASSERT_TRUE(ReadFull(accepted.get(), buf, 2, Deadline::After(5s)));

  // With the listener gone the same port refuses, which shows the error text with its "connect"
  // prefix.
  listener.Close();
  auto refused = ConnectStream(reinterpret_cast<sockaddr*>(&addr), len, 0, Deadline::After(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connect: Connection refused");
}

TEST(MakeUnixAddrTest, FitsOrTooLong) {
  auto ok = MakeUnixAddr("/tmp/x.sock");
  ASSERT_TRUE(ok);
  EXPECT_STREQ(ok->addr.sun_path, "/tmp/x.sock");
  // One byte of sun_path is kept for the terminating NUL, so the longest path is its size less
  // one, and a single further character must fail.
  const std::string longest(sizeof(sockaddr_un{}.sun_path) - 1, 'a');
  EXPECT_TRUE(MakeUnixAddr(longest));
  auto too_long = MakeUnixAddr(longest + "a");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "path too long");
}

}  // namespace
}  // namespace qm::platform
