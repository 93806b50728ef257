// The SOCKS5 dialer against a real proxy (microsocks) and against a scripted
// proxy that gives every kind of broken or refusing answer.
#include "net/proxy/socks5.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/deadline.h"
#include "platform/io.h"
#include "support/proxies.h"
#include "support/scripted_server.h"

namespace qm::net::proxy {
namespace {

using qm::testing::Microsocks;
using qm::testing::ScriptedServer;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Sends `out` over a dialled connection and reads back `want.size()` bytes.
std::string RoundTrip(const qm::platform::Fd& s, const std::string& out, std::size_t want) {
  EXPECT_TRUE(qm::platform::WriteAll(s.get(), out.data(), out.size(),
                                     qm::platform::Deadline::After(std::chrono::seconds(5))));
  std::string in(want, '\0');
  auto st = qm::platform::ReadFull(s.get(), in.data(), want,
                                  qm::platform::Deadline::After(std::chrono::seconds(5)));
  EXPECT_TRUE(st) << st.error().message();
  return in;
}

TEST(Socks5Test, TunnelsThroughMicrosocks) {
  ScriptedServer target(ScriptedServer::Answer("pong"));
  const std::string dest = "localhost:" + std::to_string(target.port());
  struct Case {
    std::string proxy_user, proxy_password;  // what microsocks demands
    std::string user, password;              // what the dialer offers
    std::string error;                       // "" when the tunnel must work
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"", "", "someone", "secret", ""},  // proxy picks "no authentication"
      {"agent", "s3cret", "agent", "s3cret", ""},
      {"agent", "s3cret", "agent", "wrong", " rejected username/password"},
      {"agent", "s3cret", "", "", " requires authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_user + "/" + c.user + "/" + c.password);
    Microsocks proxy(c.proxy_user, c.proxy_password);
    Socks5 dialer(c.user, c.password, proxy.address(), std::make_shared<TcpDialer>());
    auto conn = dialer.Dial("tcp", dest);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(RoundTrip(*conn, "ping", 4), "pong");
      // The proxy got the name, not an address we resolved.
      EXPECT_TRUE(proxy.WaitForLog("connected to " + dest));
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), "proxy: SOCKS5 proxy at " + proxy.address() + c.error);
    }
  }
}

// What the scripted proxy saw of one handshake.
struct Seen {
  std::mutex mu;
  std::string greeting;
  std::string auth;
  std::string request;
  std::string rest;  // anything else before the client closed
};

TEST(Socks5Test, ScriptedProxyRepliesAndErrors) {
  const std::string ok_greeting = Bytes({5, 0});
  const std::string ok_reply_v4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  struct Case {
    std::string name = "";
    std::string dest = "example.test:443";
    std::string user = "", password = "";
    std::string greeting_reply = "";
    std::string auth_reply = "";     // sent after reading an auth request, if not empty
    std::string connect_reply = "";  // sent after reading the connect request, if not empty
    std::string error =
        "";  // after "proxy: SOCKS5 proxy at <addr>", or whole when it starts "proxy:"
  };
  const std::string huge_name(256, 'h');
  const Case cases[] = {
      {.name = "unexpected version",
       .greeting_reply = Bytes({4, 0}),
       .error = " has unexpected version 4"},
      {.name = "no acceptable method",
       .greeting_reply = Bytes({5, 255}),
       .error = " requires authentication"},
      {.name = "bad credentials",
       .user = "u",
       .password = "p",
       .greeting_reply = Bytes({5, 2}),
       .auth_reply = Bytes({1, 1}),
       .error = " rejected username/password"},
      {.name = "refused",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 5, 0, 1}),
       .error = " failed to connect: connection refused"},
      {.name = "code 9",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 9, 0, 1}),
       .error = " failed to connect: unknown error"},
      {.name = "address type 7",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 0, 0, 7}),
       .error = "proxy: got unknown address type 7 from SOCKS5 proxy at "},
      {.name = "closed after greeting",
       .greeting_reply = "",
       .error = "proxy: failed to read greeting from SOCKS5 proxy at : EOF"},
      {.name = "half a greeting",
       .greeting_reply = Bytes({5}),
       .error = "proxy: failed to read greeting from SOCKS5 proxy at : unexpected EOF"},
      {.name = "cut bound address",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 0, 0, 1, 127}),
       .error = "proxy: failed to read address from SOCKS5 proxy at : unexpected EOF"},
      {.name = "no domain length",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 0, 0, 3}),
       .error = "proxy: failed to read domain length from SOCKS5 proxy at : EOF"},
      {.name = "no port",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 0, 0, 3, 1, 'x'}),
       .error = "proxy: failed to read port from SOCKS5 proxy at : EOF"},
      {.name = "name too long",
       .dest = huge_name + ":80",
       .greeting_reply = ok_greeting,
       .error = "proxy: destination hostname too long: " + huge_name},
      {.name = "port 0", .dest = "example.test:0", .error = "proxy: port number out of range: 0"},
      {.name = "port 70000",
       .dest = "example.test:70000",
       .error = "proxy: port number out of range: 70000"},
      {.name = "port name",
       .dest = "example.test:https",
       .error = "proxy: failed to parse port number: https"},
      {.name = "empty domain",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 0, 0, 3, 0, 0, 80})},
      {.name = "ipv6 bound",
       .greeting_reply = ok_greeting,
       .connect_reply = Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto proxy = std::make_unique<ScriptedServer>([&](ScriptedServer::Peer& peer) {
      std::lock_guard lock(seen.mu);
      if (c.greeting_reply.empty() && !c.error.starts_with("proxy: failed to read greeting")) {
        seen.rest = peer.ReadSome();  // the dialer must close without a word
        return;
      }
      seen.greeting = peer.Read(c.user.empty() ? 3 : 4);
      peer.Write(c.greeting_reply);
      if (c.greeting_reply.size() < 2) return;  // closes: the dialer sees EOF
      if (!c.auth_reply.empty()) {
        seen.auth = peer.Read(3 + c.user.size() + c.password.size());
        peer.Write(c.auth_reply);
        return;
      }
      if (c.connect_reply.empty()) {
        seen.rest = peer.ReadSome();
        return;
      }
      seen.request = peer.ReadSome();
      peer.Write(c.connect_reply);
      if (c.error.empty()) peer.Write("tunnel");
    });
    const std::string addr = proxy->address();
    Socks5 dialer(c.user, c.password, addr, std::make_shared<TcpDialer>());
    auto conn = dialer.Dial("tcp", c.dest);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      std::string data(6, '\0');
      ASSERT_TRUE(qm::platform::ReadFull(conn->get(), data.data(), data.size(),
                                         qm::platform::Deadline::Never()));
      EXPECT_EQ(data, "tunnel");
    } else {
      ASSERT_FALSE(conn);
      std::string want = c.error;
      if (!want.starts_with("proxy:")) {
        want = "proxy: SOCKS5 proxy at " + addr + want;
      } else if (auto pos = want.find("proxy at "); pos != std::string::npos) {
        want.insert(pos + 9, addr);
      }
      EXPECT_EQ(conn.error().message(), want);
    }
    // Every case opened the proxy connection first (accepting is asynchronous).
    for (int i = 0; i < 500 && proxy->accepted() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(proxy->accepted(), 1);
    conn = Fail("closed");  // closes our end, which ends the script
    proxy.reset();          // joins the script
    EXPECT_EQ(seen.rest, "") << "nothing may follow a failed step";
    if (c.name == "bad credentials") {
      EXPECT_EQ(seen.greeting, Bytes({5, 2, 0, 2}));
      EXPECT_EQ(seen.auth, Bytes({1, 1, 'u', 1, 'p'}));
    }
  }
}

TEST(Socks5Test, GreetingAndConnectRequestEncoding) {
  struct Case {
    std::string user, dest;
    std::string greeting, request;
  };
  const std::string long_user(256, 'u');
  const Case cases[] = {
      {"", "example.test:443", Bytes({5, 1, 0}),
       Bytes({5, 1, 0, 3, 12}) + "example.test" + Bytes({1, 0xbb})},
      {long_user, "10.1.2.3:80", Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      {"u", "[::1]:8443", Bytes({5, 2, 0, 2}),
       Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0xfb})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    Seen seen;
    {
      ScriptedServer proxy([&](ScriptedServer::Peer& peer) {
        std::lock_guard lock(seen.mu);
        seen.greeting = peer.Read(c.greeting.size());
        peer.Write(Bytes({5, 0}));  // no authentication, whatever was offered
        seen.request = peer.Read(c.request.size());
        peer.Write(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
      });
      Socks5 dialer(c.user, "pw", proxy.address(), std::make_shared<TcpDialer>());
      auto conn = dialer.Dial("tcp", c.dest);
      ASSERT_TRUE(conn) << conn.error().message();
    }
    EXPECT_EQ(seen.greeting, c.greeting);
    EXPECT_EQ(seen.request, c.request);
  }
}

TEST(Socks5Test, RefusesOtherNetworksAndPassesForwardErrors) {
  ScriptedServer proxy(ScriptedServer::Answer(""));
  Socks5 dialer("", "", proxy.address(), std::make_shared<TcpDialer>());
  auto conn = dialer.Dial("udp", "example.test:53");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(proxy.accepted(), 0);

  const std::string closed = "127.0.0.1:" + std::to_string(qm::testing::PickFreePort());
  Socks5 nowhere("", "", closed, std::make_shared<TcpDialer>());
  conn = nowhere.Dial("tcp", "example.test:80");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + closed + ": connect: Connection refused");
}

TEST(Socks5Test, SilentProxyTimesOutWithTheForwardDialersLimit) {
  ScriptedServer proxy([](ScriptedServer::Peer& peer) { peer.WaitClosed(); });
  auto forward = std::make_shared<TcpDialer>(TcpDialerOptions{std::chrono::milliseconds(200)});
  Socks5 dialer("", "", proxy.address(), forward);
  auto conn = dialer.Dial("tcp", "example.test:443");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().timeout());
  EXPECT_EQ(conn.error().message(), "proxy: failed to read greeting from SOCKS5 proxy at " +
                                        proxy.address() + ": i/o timeout");
}

}  // namespace
}  // namespace qm::net::proxy
