// Exclusion lists, proxy URLs and the proxy variables of the environment.
#include "net/proxy/per_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "net/proxy/proxy.h"
#include "net/proxy/socks5.h"

namespace qm::net::proxy {
namespace {

TEST(PerHostTest, ExclusionListChoosesTheDialer) {
  auto proxied = std::make_shared<TcpDialer>();
  auto direct = std::make_shared<TcpDialer>();
  PerHost per_host(proxied, direct);
  per_host.AddFromString(
      "10.0.0.0/8, 192.168.1.5,\t*.internal.example , db.example., ::1,, 10.0.0.0/99, "
      "fd00::/8, 2001:db8::/129, .zone.test, Mixed.Case");
  const std::map<std::string, bool> bypassed = {
      {"10.1.2.3", true},
      {"11.1.2.3", false},
      {"192.168.1.5", true},
      {"192.168.1.6", false},
      {"::1", true},
      {"::ffff:192.168.1.5", true},  // the same address, IPv6 spelling
      {"fd12::1", true},
      {"fe80::1", false},
      {"api.internal.example", true},
      {"internal.example", true},
      {"xinternal.example", false},
      {"db.example", true},
      {"a.db.example", false},  // a host, not a zone
      {"a.zone.test", false},   // ".zone.test" without "*" is a host rule
      {"zone.test", false},
      {"Mixed.Case", true},
      {"mixed.case", false},  // letter case counts
      {"example.com", false},
      {"", false},
  };
  for (const auto& [host, bypass] : bypassed) {
    EXPECT_EQ(per_host.dialerForRequest(host).get(), bypass ? direct.get() : proxied.get()) << host;
  }
}

TEST(PerHostTest, IpLiteralsIgnoreZonesAndHosts) {
  auto proxied = std::make_shared<TcpDialer>();
  auto direct = std::make_shared<TcpDialer>();
  PerHost per_host(proxied, direct);
  per_host.AddZone("example.com.");
  per_host.AddHost("10.1.2.3");  // host rules are never consulted for IP literals
  EXPECT_EQ(per_host.dialerForRequest("10.1.2.3").get(), proxied.get());
  EXPECT_EQ(per_host.dialerForRequest("a.example.com").get(), direct.get());
  EXPECT_EQ(per_host.dialerForRequest("example.com").get(), direct.get());

  auto conn = per_host.Dial("tcp", "no-port");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "address no-port: missing port in address");
}

TEST(ProxyUrlTest, FromURL) {
  auto forward = std::make_shared<TcpDialer>();
  struct Case {
    std::string url;
    std::string user, password, addr;  // of the SOCKS5 dialer
    std::string error;
  };
  const Case cases[] = {
      {"socks5://agent:pa%40ss@proxy.test:1080", "agent", "pa@ss", "proxy.test:1080", ""},
      {"SOCKS://proxy.test:1080", "", "", "proxy.test:1080", ""},
      {"socks5://agent@[::1]:1080", "agent", "", "[::1]:1080", ""},
      {"socks5://proxy.test", "", "", "proxy.test", ""},
      {"ftp://proxy.test:21", "", "", "", "proxy: unknown scheme: ftp"},
      {"http://proxy.test:3128", "", "", "", "proxy: unknown scheme: http"},
      {"proxy.test:3128", "", "", "", "proxy: unknown scheme: proxy.test"},
      {"/just/a/path", "", "", "", "proxy: unknown scheme: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(url) << url.error().message();
    auto d = FromURL(*url, forward);
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    auto socks = std::dynamic_pointer_cast<const Socks5>(*d);
    ASSERT_TRUE(socks);
    EXPECT_EQ(socks->user(), c.user);
    EXPECT_EQ(socks->password(), c.password);
    EXPECT_EQ(socks->addr(), c.addr);
    EXPECT_EQ(socks->forward(), forward);
  }
}

TEST(ProxyUrlTest, RegisteredSchemeAndMaskedErrors) {
  auto forward = std::make_shared<TcpDialer>();
  RegisterDialerType("qmtest", [](const Url& u, DialerPtr fwd) -> Result<DialerPtr> {
    return DialerPtr(std::make_shared<Socks5>("via-registry", "", u.host, std::move(fwd)));
  });
  auto d = FromURL(*ParseUrl("qmtest://proxy.test:9"), forward);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::dynamic_pointer_cast<const Socks5>(*d)->user(), "via-registry");

  auto bad = ParseUrl("socks5://agent:hunter2@[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("socks5://********@"), std::string::npos);
}

// Sets proxy variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : vars) setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY",
                                           "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ProxyEnvironmentTest, FromEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string addr;  // of the SOCKS5 dialer; "" for Direct
    bool per_host = false;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"ALL_PROXY", "socks5://all.test:1080"}}, "all.test:1080"},
      {{{"all_proxy", "socks://lower.test:1080"}}, "lower.test:1080"},
      {{{"SOCKS_SERVER", "socks5://first.test:1"}, {"ALL_PROXY", "socks5://second.test:2"}},
       "first.test:1"},
      {{{"SOCKS_SERVER", "first.test:1"}, {"ALL_PROXY", "socks5://second.test:2"}},
       "second.test:2"},
      {{{"ALL_PROXY", "http://web.test:3128"}}, ""},
      {{{"ALL_PROXY", "socks5://[::1"}}, ""},
      {{{"ALL_PROXY", "socks5://all.test:1080"}, {"no_proxy", "localhost"}}, "all.test:1080", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(std::initializer_list<std::pair<const char*, const char*>>{});
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    DialerPtr d = FromEnvironment();
    SCOPED_TRACE(c.addr);
    if (c.addr.empty()) {
      EXPECT_EQ(d, Direct());
      continue;
    }
    auto socks = std::dynamic_pointer_cast<const Socks5>(d);
    if (c.per_host) {
      auto per_host = std::dynamic_pointer_cast<const PerHost>(d);
      ASSERT_TRUE(per_host);
      EXPECT_EQ(per_host->dialerForRequest("localhost"), Direct());
      socks = std::dynamic_pointer_cast<const Socks5>(per_host->dialerForRequest("api.test"));
    }
    ASSERT_TRUE(socks);
    EXPECT_EQ(socks->addr(), c.addr);
    EXPECT_EQ(socks->forward(), Direct());
  }
}

}  // namespace
}  // namespace qm::net::proxy
