#include "net/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::net {
namespace {

TEST(AddrTest, GetBindStr) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"::1:6379", "[::1]:6379"},
      {"[::1]:6379", "[::1]:6379"},
      {"0:6379", "[::]:6379"},  // the relaxed wildcard
      {"0:1", "[::]:1"},        // three characters are enough when relaxed
      {"[::ffff:10.1.2.3]:6379", "10.1.2.3:6379"},
      {"::ffff:10.1.2.3:80", "10.1.2.3:80"},
      {"[1.2.3.4]:80", "1.2.3.4:80"},
      {"10.0.0.5:06380", "10.0.0.5:6380"},                       // the port loses its leading zero
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},     // first of two equal zero runs
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {"[::]:0", "[::]:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      // Invalid.
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:63a", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3.4:", ""},
      {"localhost:6379", ""},
      {"example.com:6379", ""},
      {"1.2.3:80", ""},     // first part shorter than 7
      {"01.2.3.4:80", ""},  // no leading zeros in IPv4
      {"[::1]6379", ""},
      {"[::1]:", ""},
      {"[1]:80", ""},
      {"[::1]:80]:81", ""},
      {"::1:", ""},
      {"0:", ""},
      {"0", ""},
      {"", ""},
      {" 127.0.0.1:6379", ""},
      {"127.0.0.1:6379 ", ""},
      {"[fe80::1%eth0]:80", ""},
      {std::string("1.2.3.4\0:80", 11), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetBindStr(c.in), c.want) << "input " << c.in;
  }
}

TEST(AddrTest, GetIPAndGetIPStr) {
  struct Case {
    std::string in, want;
    std::size_t size;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"[10.0.0.1]", "10.0.0.1", 4},
      {"::ffff:10.0.0.1", "10.0.0.1", 4},
      {"::1", "::1", 16},
      {"[::]", "::", 16},
      {"::1.2.3.4", "::102:304", 16},  // only mapped addresses count as IPv4
      {"FE80::AB", "fe80::ab", 16},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 16},  // the longest run wins
      {"[::1", "", 0},
      {"1", "", 0},
      {"", "", 0},
      {"256.1.1.1", "", 0},
      {"host", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetIPStr(c.in), c.want);
    const auto ip = GetIP(c.in);
    EXPECT_EQ(ip ? ip->size() : 0, c.size);
  }
  EXPECT_TRUE(GetIP("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(GetIP("::")->IsUnspecified());
  EXPECT_FALSE(GetIP("::1")->IsUnspecified());
}

TEST(AddrTest, OnlyTheRelaxedFormTakesTheBareWildcard) {
  const internal::IPAndPort strict = internal::getIPandPort("0:6379", false);
  EXPECT_FALSE(strict.ip);
  EXPECT_EQ(strict.port, 0);
  EXPECT_FALSE(internal::getIPandPort("0:1", false).ip);  // three characters: too short
  const internal::IPAndPort relaxed = internal::getIPandPort("0:6379", true);
  ASSERT_TRUE(relaxed.ip);
  EXPECT_EQ(relaxed.ip->String(), "::");
  EXPECT_EQ(relaxed.port, 6379);
}

TEST(AddrTest, SplitHostAndPort) {
  struct Case {
    std::string in, host;
    int port;
  };
  const Case cases[] = {
      {"localhost:6379", "localhost", 6379},
      {"redis.example.com:0", "redis.example.com", 0},
      {"h:65535", "h", 65535},
      {"h:65536", "", 0},
      {"h:x", "", 0},
      {"h:", "", 0},
      {":80", "", 0},
      {"h", "", 0},
      {"a:b:80", "", 0},
      {"my host:80", "", 0},
      {"a,b:80", "", 0},
      {"ns@h:80", "", 0},
      {"h!:80", "", 0},
      {"[h]:80", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const internal::HostAndPort hp = internal::splitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

TEST(AddrTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:6379"), std::vector<std::string>{"[::]:6379"});
  EXPECT_EQ(GetOrResolveBindStr("::1:6379"), std::vector<std::string>{"[::1]:6379"});
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:6379").empty());
  EXPECT_TRUE(GetOrResolveBindStr("local host:6379").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());

  // However this machine resolves the name, every address comes back canonical with
  // the port, IPv6 ones in brackets.
  const std::vector<std::string> local = GetOrResolveBindStr("localhost:06379");
  ASSERT_FALSE(local.empty());
  for (const std::string& a : local) {
    SCOPED_TRACE(a);
    EXPECT_EQ(GetBindStr(a), a);
    EXPECT_TRUE(a.ends_with(":6379"));
    EXPECT_TRUE(a == "127.0.0.1:6379" || a == "[::1]:6379");
  }
}

}  // namespace
}  // namespace qm::net
