#include "net/variations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::net {
namespace {

using internal::hostport;

// "host port" per endpoint; an absent key reads "-".
std::vector<std::string> HostsAndPorts(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const Endpoint& e : endpoints) {
    auto get = [&](const char* k) { return e.count(k) ? e.at(k) : std::string("-"); };
    out.push_back(get("host") + " " + get("port"));
  }
  return out;
}

TEST(VariationsTest, EndpointVariations) {
  struct Case {
    std::string name;
    std::string host, port, binding;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"worked example: wildcard host, other address and port",
       "0.0.0.0",
       "6379",
       "10.0.0.5:6380",
       {"0.0.0.0 6379", "localhost 6379", "localhost 6380", "127.0.0.1 6379", "127.0.0.1 6380",
        "::1 6379", "::1 6380", "0.0.0.0 6380", "10.0.0.5 6379", "10.0.0.5 6380"}},
      {"no binding: the stored parameters alone, even for a wildcard",
       "0.0.0.0",
       "6379",
       "",
       {"0.0.0.0 6379"}},
      {"localhost bound on every address",
       "localhost",
       "6379",
       "0.0.0.0:6379",
       {"localhost 6379", "127.0.0.1 6379", "::1 6379"}},
      {"localhost with another address and port",
       "localhost",
       "6379",
       "10.0.0.1:6380",
       {"localhost 6379", "127.0.0.1 6379", "127.0.0.1 6380", "::1 6379", "::1 6380",
        "localhost 6380", "10.0.0.1 6379", "10.0.0.1 6380"}},
      {"percent host tried as written, then as each loopback name",
       "%",
       "6379",
       "10.0.0.1:6379",
       {"% 6379", "localhost 6379", "127.0.0.1 6379", "::1 6379", "10.0.0.1 6379"}},
      {"port 4567 skipped among several bindings",
       "10.0.0.9",
       "6379",
       "1.1.1.1:4567,2.2.2.2:6380",
       {"10.0.0.9 6379", "10.0.0.9 6380", "2.2.2.2 6379", "2.2.2.2 6380"}},
      {"a single binding on port 4567 is used",
       "10.0.0.9",
       "6379",
       "1.1.1.1:4567",
       {"10.0.0.9 6379", "10.0.0.9 4567", "1.1.1.1 6379", "1.1.1.1 4567"}},
      {"two bindings on one other port repeat the port-only map",
       "10.0.0.9",
       "6379",
       "1.1.1.1:6380,2.2.2.2:6380",
       {"10.0.0.9 6379", "10.0.0.9 6380", "1.1.1.1 6379", "1.1.1.1 6380", "10.0.0.9 6380",
        "2.2.2.2 6379", "2.2.2.2 6380"}},
      {"ports compare as text",
       "10.0.0.9",
       "6379",
       "10.0.0.9:06379",
       {"10.0.0.9 6379", "10.0.0.9 06379"}},
      {"an IPv6 binding keeps its brackets as the host",
       "10.0.0.9",
       "6379",
       "[::1]:6379",
       {"10.0.0.9 6379", "[::1] 6379"}},
      {"unreadable pieces are skipped", "10.0.0.9", "6379", "junk,,:", {"10.0.0.9 6379"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint creds{{"host", c.host}, {"port", c.port}, {"pass", "s3cret"}, {"db", "2"}};
    const std::vector<Endpoint> got = EndpointVariations(creds, c.binding);
    EXPECT_EQ(HostsAndPorts(got), c.want);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), creds);
    for (const Endpoint& e : got) {
      EXPECT_EQ(e.at("pass"), "s3cret");
      EXPECT_EQ(e.at("db"), "2");
    }
  }
}

TEST(VariationsTest, AbsentHostAndPortReadAsEmpty) {
  const Endpoint creds{{"pass", "p"}};
  EXPECT_EQ(HostsAndPorts(EndpointVariations(creds, "127.0.0.1:6379")),
            (std::vector<std::string>{"- -", "- 6379", "127.0.0.1 -", "127.0.0.1 6379",
                                      "localhost -", "localhost 6379", "::1 -", "::1 6379"}));
}

TEST(VariationsTest, ParseBindingsIsLoose) {
  struct Case {
    std::string in;
    std::vector<hostport> want;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", {{"127.0.0.1", "6379"}}},
      {"[::1]:6379,::1:6380", {{"[::1]", "6379"}, {"::1", "6380"}}},
      {"host:12abc", {{"host", "12"}}},  // trailing characters are ignored
      {"a:1:2", {{"a:1", "2"}}},         // the last colon followed by a digit
      {"a:1:b", {{"a", "1"}}},
      {"1.1.1.1:1,junk,a:b,,2.2.2.2:2", {{"1.1.1.1", "1"}, {"2.2.2.2", "2"}}},
      {"a\nb:1", {{"b", "1"}}},  // a match never spans a line feed
      {"x:1\ny:2", {{"x", "1"}}},
      {":7", {{"", "7"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::parseBindings(c.in), c.want);
  }
  // A very long piece is read without trouble.
  const std::string long_piece = std::string(1 << 20, 'h') + ":6379";
  const auto got = internal::parseBindings(long_piece);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, "6379");
}

TEST(VariationsTest, HostVariations) {
  using V = std::vector<std::string>;
  struct Case {
    std::string host;
    V want;
  };
  const Case cases[] = {
      {"0.0.0.0", {"localhost", "127.0.0.1", "::1"}},
      {"[::]", {"localhost", "127.0.0.1", "::1"}},
      {"localhost", {"localhost", "127.0.0.1", "::1"}},
      {"127.0.0.1", {"127.0.0.1", "localhost", "::1"}},
      {"::1", {"::1", "localhost", "127.0.0.1"}},
      {"%", {"%", "localhost", "127.0.0.1", "::1"}},
      {"'%'", {"'%'", "localhost", "127.0.0.1", "::1"}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::hostVariations(c.host), c.want) << c.host;
  }
}

TEST(VariationsTest, VariationOverridesAndKeepsTheRest) {
  const Endpoint orig{{"host", "a"}, {"port", "1"}, {"pass", "p"}};
  EXPECT_EQ(Variation(orig, {{"port", "2"}, {"user", "u"}}),
            (Endpoint{{"host", "a"}, {"port", "2"}, {"pass", "p"}, {"user", "u"}}));
  EXPECT_EQ(orig.at("port"), "1");
}

// The transport keys ride along with every variation; a socket is never varied.
TEST(VariationsTest, TransportKeys) {
  const Endpoint tls{
      {"host", "localhost"}, {"port", "6380"}, {"tls", "true"}, {"tls-server-name", "redis.lan"}};
  const std::vector<Endpoint> varied = EndpointVariations(tls, "127.0.0.1:6380");
  ASSERT_GT(varied.size(), 1u);
  for (const Endpoint& e : varied) {
    EXPECT_EQ(e.at("tls"), "true");
    EXPECT_EQ(e.at("tls-server-name"), "redis.lan");
  }
  const Endpoint socket{{"host", "0.0.0.0"}, {"port", "6379"}, {"socket", "/run/redis.sock"}};
  EXPECT_EQ(EndpointVariations(socket, "127.0.0.1:6380,10.0.0.1:6379"),
            std::vector<Endpoint>{socket});
}

}  // namespace
}  // namespace qm::net
