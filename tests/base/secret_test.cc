/*
 * Checks how secrets are kept out of text: by position in a URL, by searching text for a URL's
 * credentials or listed secrets, and by cutting off echoed arguments. A masked value becomes eight
 * asterisks whatever its length. The known-secret functions share state, so a secret has to be
 * added before the text is masked.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

// A password may hold an unescaped /, ?, # or @, so the mask runs to the last @: in bob:p@ss@proxy
// the first one belongs to the password.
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
  // The user:password pair has to be masked before the password alone; otherwise bob:pw would
  // become bob:******** and still show the user.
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

// An empty value stays empty, so a log still tells an unset secret from a set one.
TEST(MaskSecret, HidesAnyValueButKeepsAMissingOneVisible) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("x"), "********");
}

// A server may echo a secret whole or cut; a start of six bytes or more counts.
TEST(MaskSecrets, MasksSecretsAndTheStartsAServerCut) {
  const std::vector<std::string> secrets = {"hunter2hunter2", "tok-abcdef", "short"};
  struct Case {
    const char* text;
    const char* want;
  };
  // The longest match wins: hunter2hunter2 gives one mask, not one for each "hunter", and
  // tok-abcdefg keeps only its g. "hunter" has six bytes and is masked, "hunte" has five and
  // stays, as does the listed secret "short".
  const Case cases[] = {
      {"bad 'hunter2hunter2' twice hunter2hunter2", "bad '********' twice ********"},
      {"args beginning with: 'hunter2hun'", "args beginning with: '********'"},
      {"six bytes: hunter, five: hunte", "six bytes: ********, five: hunte"},
      {"tok-abcdefg and tok-ab", "********g and ********"},
      {"a short one stays: short", "a short one stays: short"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text, secrets), c.want) << c.text;
}

TEST(MaskKnownSecrets, MasksWhatWasAddedFromTokensAndUrls) {
  AddKnownSecret("known-token-1");
  // Only the password of the URL is added, so the user name bob stays readable below.
  AddKnownUrlSecret("socks5://bob:proxy-pass@h:1080");
  EXPECT_EQ(MaskKnownSecrets("token known-token-1, proxy proxy-pass, user bob"),
            "token ********, proxy ********, user bob");
}

TEST(WithoutEchoedArgs, LeavesTheArgumentsOut) {
  EXPECT_EQ(WithoutEchoedArgs("ERR unknown command 'AUTH', with args beginning with: 'pw' "),
            "ERR unknown command 'AUTH' (arguments left out)");
  EXPECT_EQ(WithoutEchoedArgs("WRONGPASS invalid username-password pair"),
            "WRONGPASS invalid username-password pair");
}

}  // namespace
}  // namespace qm
