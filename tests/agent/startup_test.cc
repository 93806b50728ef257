/*
 * Checks three parts of start-up: reading a list of numeric ids, warning about risky Redis TLS
 * settings, and ending when the aggregator address cannot be used. The first two call the
 * functions directly and compare exact results. The last runs the built agent and looks at its
 * exit code and standard error. The TLS test changes one settings object and one file's mode step
 * by step, so its checks depend on their order.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qm::agent {
namespace {

// The separator is exactly a comma and one blank. "12,34" therefore stays one piece and is
// refused, a second blank becomes part of the next piece, and a trailing separator leaves an empty
// piece, which is an error although a wholly empty text gives an empty set.
TEST(SampleTextWhitelist, SplitsOnCommaAndBlankOnly) {
  struct Case {
    const char* text;
    std::set<std::uint64_t> ids;
    const char* error;  // nullptr: parses
  };
  // Ids fill 64 unsigned bits: 18446744073709551615 is the largest accepted, and one more is out
  // of range, not bad syntax.
  const Case cases[] = {
      {"", {}, nullptr},
      {"12, 34", {12, 34}, nullptr},
      {"7", {7}, nullptr},
      {"18446744073709551615", {18446744073709551615u}, nullptr},
      {"12,34", {}, R"(parsing "12,34": invalid syntax)"},
      {"12, x, 34", {}, R"(parsing "x": invalid syntax)"},
      {"12,  34", {}, R"(parsing " 34": invalid syntax)"},
      {"-1", {}, R"(parsing "-1": invalid syntax)"},
      {"18446744073709551616", {}, R"(parsing "18446744073709551616": value out of range)"},
      {"12, ", {}, R"(parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto got = ParseSampleTextWhitelist(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.ids) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The composition root makes the aggregator client before any task starts; an
// address it cannot use ends the agent with the reason, whichever protocol.
// A client key that group or others may read, and a server left unverified, are
// each worth a warning (in the log at start-up and in -check).
TEST(Startup, RedisTlsWarnings) {
  testing::TempDir dir;
  const std::string key = dir.file("client.key");
  std::ofstream(key) << "key";
  Settings o;
  o.RedisTls = "true";
  o.RedisTlsKeyFile = key;
  // Set explicitly, so the result does not depend on the umask the file was created under.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_TRUE(RedisTlsWarnings(o).empty());
  // Group read alone is enough for the warning, which names the mode in octal.
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_EQ(
      RedisTlsWarnings(o),
      (std::vector<std::string>{"redis-tls-key-file " + key +
                                " holds a private key that group or others may read (mode 0640)"}));
  // With no key file named, the check turns to the certificate file, which here is the same file,
  // still at mode 0640.
  o.RedisTlsKeyFile.clear();
  o.RedisTlsCertFile = key;  // the key inside the certificate file
  o.RedisTlsSkipVerify = true;
  // The order counts: the verification warning comes before the one about the file.
  EXPECT_EQ(RedisTlsWarnings(o),
            (std::vector<std::string>{
                "redis-tls-skip-verify is set: the Redis server's certificate is not verified",
                "redis-tls-cert-file " + key +
                    " holds a private key that group or others may read (mode 0640)"}));
}

TEST(Startup, AnUnusableAggregatorAddressEndsTheAgent) {
  struct Case {
    std::vector<std::string> args;
    // Matched as a part of the output, so the lookup case can stop before the resolver's own
    // wording.
    std::string reason;
  } cases[] = {
      {{"-aggr-uri=127.0.0.1"}, "address 127.0.0.1: missing port in address"},
      {{"-aggr-uri=127.0.0.1:no-such-service", "-aggr-bin-proto"}, "lookup 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::TempDir dir;
    // Logging to standard error puts the fatal line where the test reads it, and the cleared
    // environment keeps the test runner's variables from changing the agent's options.
    std::vector<std::string> args = {"-config-file=",
                                     "-api-token=t",
                                     "-host-id=5",
                                     "-fetch-config=false",
                                     "-log-type=stderr",
                                     "-api-uri=http://127.0.0.1:1/api",
                                     "-lock-dir=" + dir.path().string(),
                                     "-run-dir=" + dir.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r =
        testing::RunBinary(testing::BuiltBinary("qm-redis-metrics"), args, {.clear_env = true});
    EXPECT_TRUE(r.Exited(1)) << r.exit_code << r.err;
    EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unable to create UDP client: " + c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qm::agent
