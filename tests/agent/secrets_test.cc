// Secrets never reach what the agent shows: each row runs the real binary with a
// secret somewhere in its options, environment or configuration file, and every
// byte it wrote (standard output, standard error, every file in its log
// directory) is searched for the secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qm::agent {
namespace {

constexpr char kSecret[] = "SECRET123";

struct Row {
  std::string name;
  std::vector<std::string> args;  // after -log-type, -log-dir, -lock-dir and -config-file
  std::vector<std::string> env{};
  std::string config{};  // configuration file content; none when empty
  std::string shown{};   // what the output shows instead (a part of it)
};

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AgentSecretsTest, NoOutputHoldsASecret) {
  const std::string s = kSecret;
  const std::vector<Row> rows = {
      {"help, a password holding a slash",
       {"-proxy-uri=socks5://user:PA/" + s + "@127.0.0.1:1", "-help"},
       {},
       "",
       "\"socks5://********@127.0.0.1:1\""},
      {"help, a password holding ? and #",
       {"-proxy-uri=socks5://u:p?" + s + "#x@127.0.0.1:1", "-help"},
       {},
       "",
       "\"socks5://********@127.0.0.1:1\""},
      {"help, a user-only credential",
       {"-proxy-uri=http://" + s + "@127.0.0.1:1", "-help"},
       {},
       "",
       "\"http://********@127.0.0.1:1\""},
      {"help, secrets from the environment",
       {"-help"},
       {"QM_API_TOKEN=" + s, "QM_PROXY_URI=socks5://u:" + s + "@h:1"},
       "",
       "\"socks5://********@h:1\""},
      {"an empty variable left unquoted",
       {"-host-id", "-api-token=" + s},
       {},
       "",
       "invalid value \"-api-token=********\" for flag -host-id"},
      {"two dashes",
       {"--host-id", "--api-token=" + s},
       {},
       "",
       "invalid value \"--api-token=********\" for flag -host-id"},
      {"a proxy URI shifted into a number",
       {"-info-freq", "-proxy-uri=socks5://u:" + s + "@h:1"},
       {},
       "",
       "invalid value \"-proxy-uri=socks5://********@h:1\" for flag -info-freq"},
      {"bad flag syntax", {"---api-token=" + s}, {}, "", "bad flag syntax: ---api-token=********"},
      {"a line end inside the token in a file",
       {},
       {},
       "{\"api-token\": \"" + s + "\n\"}",
       "parse error at line 2, column 0"},
      {"a tab inside the proxy URI in a file",
       {},
       {},
       "{\"proxy-uri\": \"socks5://user:PAS" + s + "\t@h:1\"}",
       "parse error at line 1, column 42"},
      {"a token in a value the file gives a number",
       {},
       {},
       "{\"info-freq\": \"-api-token=" + s + "\"}",
       "invalid value \"-api-token=********\" for option info-freq"},
      {"the network set-up refuses the proxy URI",
       {"-api-token=" + s, "-host-id=1", "-proxy-uri=socks5://user:PA/" + s + "@h:1\x01"},
       {},
       "",
       "bad proxy: parse \"socks5://********@h:1\\x01\": invalid control character in URL"},
      {"help, an API URI with a password",
       {"-api-uri=https://user:" + s + "@api.example/api", "-help"},
       {},
       "",
       "\"https://********@api.example/api\""},
      // The start-up line and request errors (the configuration fetch and report,
      // the start-up event) come before the namespace refusal ends the agent.
      {"an API URI with a password in the start-up line and request errors",
       {"-api-token=t", "-host-id=1", "-fetch-config", "-binding=ns@(127.0.0.1:0)",
        "-api-uri=http://user:" + s + "@127.0.0.1:1/api"},
       {},
       "",
       "failed to get config from the API: Get \"http://********@127.0.0.1:1/api/v2/"},
      {"a proxy URI without a scheme",
       {"-api-token=" + s, "-host-id=1", "-proxy-uri=u:" + s + "@h:1080\x01"},
       {},
       "",
       "bad proxy: parse \"********@h:1080\\x01\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;     // the agent's log and lock directory
    testing::TempDir config;  // elsewhere: the file itself holds the secret
    std::string config_file;
    if (!row.config.empty()) {
      config_file = config.file("agent.conf");
      std::ofstream(config_file) << row.config;
    }
    std::vector<std::string> args = {"-log-type=file", "-log-dir=" + dir.path().string(),
                                     "-lock-dir=" + dir.path().string(),
                                     "-config-file=" + config_file};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto r = testing::RunBinary(testing::BuiltBinary("qm-redis-metrics"), args,
                                      {.env = row.env, .clear_env = true});
    ASSERT_FALSE(r.timed_out);
    std::string everything = r.out + r.err;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (f.is_regular_file()) everything += Slurp(f.path());
    }
    EXPECT_EQ(everything.find(kSecret), std::string::npos) << everything;
    EXPECT_NE(everything.find(row.shown), std::string::npos) << everything;
  }
}

}  // namespace
}  // namespace qm::agent
