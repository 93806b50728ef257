#include "base/secret.h"

#include <gtest/gtest.h>

#include <utility>

namespace qm {
namespace {

TEST(MaskUrl, MasksEverythingBetweenTheSchemeAndTheLastAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"socks5://bob:pw@proxy:1080", "socks5://********@proxy:1080"},
      {"socks5://user:PA/SS@127.0.0.1:1", "socks5://********@127.0.0.1:1"},
      {"socks5://u:p?w#x@h:1", "socks5://********@h:1"},
      {"https://bob:p@ss@proxy/x?y=1", "https://********@proxy/x?y=1"},
      {"http://TOKEN@host", "http://********@host"},  // a user-only credential
      {"u:pw@h:1080\x01", "********@h:1080\x01"},     // no scheme: from the start
      {"http://host/path", "http://host/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrl(in), want) << in;
}

TEST(MaskUrlCredentials, MasksTheUrlsCredentialsWhereverTheyAppear) {
  struct Case {
    std::string text, url, want;
  };
  const Case cases[] = {
      {"GET http://bob:pw@h/x: refused", "http://bob:pw@h/x", "GET http://********@h/x: refused"},
      {"user bob:pw, password pw, pw", "http://bob:pw@h",
       "user ********, password ********, ********"},
      {"token T0K failed", "http://T0K@h", "token ******** failed"},
      {"nothing to hide: bob", "http://h/x", "nothing to hide: bob"},
      {"an empty password: bob:", "http://bob:@h", "an empty password: ********"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrlCredentials(c.text, c.url), c.want) << c.text;
}

TEST(MaskSecret, HidesAnyValueButKeepsAMissingOneVisible) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("x"), "********");
}

}  // namespace
}  // namespace qm
