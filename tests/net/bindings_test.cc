#include "net/bindings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::net {
namespace {

TEST(BindingsTest, ParseBindings) {
  struct Case {
    std::string in;
    bool resolve;
    std::optional<std::vector<std::string>> bind;  // none: parses to none
    std::string name_space = "";
    bool ipv6 = false;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"127.0.0.1:6379,10.0.0.1:6380", false, V{"127.0.0.1:6379", "10.0.0.1:6380"}},
      {"127.0.0.1:6379, 10.0.0.1:6380", false, std::nullopt},
      {"127.0.0.1:6379 ", false, std::nullopt},
      {"127.0.0.1:6379,", false, std::nullopt},
      {"localhost:6379", false, std::nullopt},
      {"", false, std::nullopt},
      {"0:6379", false, V{"[::]:6379"}, "", true},
      {"::1:6379,10.0.0.1:06380", false, V{"[::1]:6379", "10.0.0.1:6380"}, "", true},
      {"[::ffff:10.0.0.1]:1", false, V{"10.0.0.1:1"}},
      {"blue@(127.0.0.1:6379,[::1]:6380)", false, V{"127.0.0.1:6379", "[::1]:6380"}, "blue", true},
      {"@(127.0.0.1:6379)", false, std::nullopt},
      {"blue@127.0.0.1:6379", false, std::nullopt},
      {"blue@(127.0.0.1:6379", false, std::nullopt},
      {"blue@()", false, std::nullopt},
      {"a@(1.1.1.1:1)@(2.2.2.2:2)", false, std::nullopt},
      // Resolving: names give their addresses, and everything is sorted.
      {"localhost:6379,10.0.0.1:1", true, V{"10.0.0.1:1", "127.0.0.1:6379"}},
      {"no-such-host.invalid:6379", true, std::nullopt},
      {"red@(10.0.0.2:1,10.0.0.1:1)", true, V{"10.0.0.1:1", "10.0.0.2:1"}, "red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<Bindings> b = ParseBindings(c.in, c.resolve);
    ASSERT_EQ(b.has_value(), c.bind.has_value());
    if (!b) continue;
    if (c.resolve && c.in.starts_with("localhost")) {
      // The machine may also know localhost as ::1; it sorts after the others.
      V got = b->bind();
      std::erase(got, "[::1]:6379");
      EXPECT_EQ(got, *c.bind);
      continue;
    }
    EXPECT_EQ(b->bind(), *c.bind);
    EXPECT_EQ(b->GetNamespace(), c.name_space);
    EXPECT_EQ(b->RequiresIPv6(), c.ipv6);
    std::string joined;
    for (const std::string& a : *c.bind) joined += (joined.empty() ? "" : ",") + a;
    EXPECT_EQ(b->GetBinds(), joined);
    EXPECT_EQ(b->String(), c.name_space.empty() ? joined : c.name_space + "@(" + joined + ")");
  }
}

TEST(BindingsTest, TextRoundTripAndEquality) {
  const std::string text = "blue@(127.0.0.1:6379,[::1]:6380)";
  const auto b = ParseBindings(text, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), text);
  const auto same = ParseBindings("blue@(127.0.0.1:06379,::1:6380)", false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(b->Equal(*same));
  EXPECT_FALSE(b->Equal(*ParseBindings("127.0.0.1:6379,[::1]:6380", false)));
}

TEST(BindingsTest, NoNetworkNamespacesHere) {
  EXPECT_TRUE(SetupNetNamespace(std::nullopt));
  EXPECT_TRUE(SetupNetNamespace(ParseBindings("127.0.0.1:6379", false)));
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("blue@(127.0.0.1:6379)", false)));
  const std::function<void()> restore = SetDefaultNetNamespace();
  ASSERT_TRUE(restore);
  restore();
}

}  // namespace
}  // namespace qm::net
