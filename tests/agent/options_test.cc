// The agent's option set, mostly through the real binary as a user runs it.

// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "agent/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qm::agent {
namespace {

// The binary with a clean environment and no default configuration files, so
// that nothing on the test machine changes what it reads.
testing::ChildResult Agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), "-config-file=");
  return testing::RunBinary(testing::BuiltBinary("qm-redis-metrics"), args,
                            {.env = std::move(env), .clear_env = true});
}

std::string ReadTestData(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/agent/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value shown for `name` in the help text's current-value table.
std::string Current(const std::string& help, const std::string& name) {
  std::smatch m;
  const std::regex line("\n  -" + name + " +(\".*\")\n");
  return std::regex_search(help, m, line) ? m[1].str() : "<absent>";
}

const std::string kFatalLine = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[FATAL\] pid\[\d+\] )";

TEST(AgentOptionsTest, PrintOnlyOptionsAndRequiredOptions) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // exact standard output
    std::string err;  // pattern of standard error, after a fatal line's stamp when fatal
  };
  const Case cases[] = {
      {{"-version"}, 0, "qm-redis-metrics version 1.6.702\n", ""},
      {{"-host-id=1", "--license"}, 0, std::string(kLicense) + "\n", ""},
      {{"-build-version"}, 0, "\n", ""},
      {{}, 1, "", "api-token flag required\\."},
      {{"-host-id=3"}, 1, "", "api-token flag required\\."},
      {{"-api-token=t"}, 1, "", "host-id flag required\\."},
      {{"-api-token=t", "-host-id=-1"},
       1,
       "",
       "invalid value \"-1\" for flag -host-id: parse error"},
      {{"-nope"}, 1, "", "flag provided but not defined: -nope"},
      {{"-api-token=t", "-host-id=1", "-fault-detectors=stall, stal"},
       1,
       "",
       "fault-detectors: afd: unknown detector \"stal\""},
      {{"-api-token=t", "-host-id=1", "-redis-watch-keys=jobs, 0/jobs"},
       1,
       "",
       "redis-watch-keys: key \"jobs\" of database 0 is named twice"},
      // Valid options go on to the start-up sequence: tests/e2e covers that.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Agent(c.args);
    EXPECT_TRUE(r.Exited(c.exit_code)) << r.exit_code << r.err;
    EXPECT_EQ(r.out, c.out);
    const std::string err = c.exit_code == 1 ? kFatalLine + c.err + "\n"
                            : c.err.empty()  ? ""
                                             : c.err + "\n";
    EXPECT_TRUE(std::regex_match(r.err, std::regex(err))) << r.err;
  }
}

TEST(AgentOptionsTest, HelpListsTheOptionTable) {
  auto help = Agent({"-help"});
  ASSERT_TRUE(help.Exited(0)) << help.err;
  auto secret = Agent({"-help-secret"});
  ASSERT_TRUE(secret.Exited(0)) << secret.err;
  EXPECT_EQ(secret.out, ReadTestData("help_secret.golden"));
  for (const char* hidden :
       {"build-version", "robust-rate", "robust-timeout", "license", "help-secret", "fetch-config",
        "profiling", "pid-dir", "override-os-certs", "h"}) {
    EXPECT_EQ(help.out.find(std::string("\n  -") + hidden + "="), std::string::npos) << hidden;
    EXPECT_EQ(Current(help.out, hidden), "<absent>") << hidden;
    EXPECT_NE(secret.out.find(std::string("\n  -") + hidden + "="), std::string::npos) << hidden;
  }
  // What -help shows is -help-secret without the hidden lines.
  std::string filtered;
  std::stringstream ss(secret.out);
  for (std::string line; std::getline(ss, line);) {
    static const std::regex hidden_line(
        "  -(build-version|robust-rate|robust-timeout|license|help-secret|fetch-config|"
        "profiling|pid-dir|override-os-certs|h)[= ].*");
    if (std::regex_match(line, hidden_line)) continue;  // none of them wraps
    filtered += line + "\n";
  }
  // ... where -help itself is the option set.
  filtered = std::regex_replace(filtered, std::regex("(\n  -help +)\"false\""), "$1\"true\"");
  EXPECT_EQ(help.out, filtered);
}

TEST(AgentOptionsTest, SourcePrecedenceOnTheBinary) {
  struct Case {
    bool cmd, env, file;
    std::string want;
  };
  const Case cases[] = {
      {true, true, true, "\"5\""},
      {false, true, true, "\"7\""},
      {false, false, true, "\"9\""},
      {false, false, false, "\"1\""},
  };
  testing::TempDir dir;
  std::ofstream(dir.file("a.conf")) << R"({"info-freq": 9, "host-id": "1234567"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = {"-help"};
    if (c.cmd) args.push_back("-info-freq=5");
    if (c.file) args.push_back("-config-file=" + dir.file("a.conf"));
    std::vector<std::string> env;
    if (c.env) env.push_back("QM_INFO_FREQ=7");
    env.push_back("qm_VARS_FREQ=1");  // the prefix is case-sensitive
    auto r = Agent(args, env);
    ASSERT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(Current(r.out, "info-freq"), c.want);
    EXPECT_EQ(Current(r.out, "vars-freq"), "\"300\"");
    EXPECT_EQ(Current(r.out, "host-id"), c.file ? "\"1234567\"" : "\"0\"");
  }
  // A seven-digit number in a file arrives as 1.234567e+06 and is refused.
  std::ofstream(dir.file("b.conf")) << R"({"host-id": 1234567})";
  auto r = Agent({"-api-token=t", "-config-file", dir.file("b.conf")});
  EXPECT_TRUE(r.Exited(1));
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(kFatalLine + ".*/b\\.conf: invalid value \"1\\.234567e\\+06\" for option "
                                     "host-id: parse error\n")))
      << r.err;
}

TEST(AgentOptionsTest, SecretsAreMaskedWhereverTheyAreShown) {
  auto r = Agent({"-help", "-api-token=s3cr3t-token", "-proxy-uri=socks5://bob:pa55@proxy:1080"},
                 {"QM_HOST_ID=4"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(Current(r.out, "api-token"), "\"********\"");
  EXPECT_EQ(Current(r.out, "proxy-uri"), "\"socks5://********@proxy:1080\"");
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.out.find("pa55"), std::string::npos);

  // The configuration report masks them too; the settings keep the real values.
  OptionSet options;
  const Settings s = SetUpOptions(options, {"-config-file=", "-api-token=s3cr3t-token",
                                            "-host-id=4", "-proxy-uri=http://bob:pa55@proxy:3128"});
  const auto cur = options.Registry().CurrentConfig();
  EXPECT_EQ(cur.at("api-token"), "********");
  EXPECT_EQ(cur.at("proxy-uri"), "http://********@proxy:3128");
  EXPECT_EQ(cur.at("robust-timeout"), "5s");
  EXPECT_EQ(s.ApiToken, "s3cr3t-token");
  EXPECT_EQ(s.ProxyURI, "http://bob:pa55@proxy:3128");
}

// -check comes from the command line only, and prints what keeps the options
// from being read instead of ending on it; the steps after it are skipped.
TEST(AgentOptionsTest, CheckIsACommandLineModeThatReportsBadOptions) {
  testing::TempDir dir;
  std::ofstream(dir.file("check.conf")) << R"({"check": true, "host-id": 3})";
  std::ofstream(dir.file("broken.conf")) << R"({"host-id": )";
  const std::string skipped =
      "lock directory usable: skipped: options not read\n"
      "API reachable and token accepted: skipped: options not read\n"
      "credentials fetched: skipped: options not read\n"
      "endpoint: skipped: options not read\n"
      "INFO permitted: skipped: options not read\n"
      "CONFIG GET permitted: skipped: options not read\n"
      "LATENCY LATEST permitted: skipped: options not read\n"
      "SLOWLOG GET permitted: skipped: options not read\n"
      "LATENCY HISTOGRAM permitted: skipped: options not read\n"
      "CLUSTER INFO permitted: skipped: options not read\n"
      "CLUSTER NODES permitted: skipped: options not read\n"
      "SENTINEL MASTERS permitted: skipped: options not read\n"
      "CLIENT LIST permitted: skipped: options not read\n"
      "TYPE permitted: skipped: options not read\n"
      "SCAN permitted: skipped: options not read\n"
      "aggregator address resolvable: skipped: options not read\n"
      "sniffer socket directory usable: skipped: options not read\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;  // exact; empty: not a check, the usual fatal line instead
  };
  const Case cases[] = {
      {{"-check"},
       {"QM_HOST_ID=3"},
       "options read (command line, environment): FAILED: api-token flag required.\n" + skipped},
      {{"-check", "-api-token=s3cr3t-t0ken", "-config-file=" + dir.file("broken.conf")},
       {},
       "options read (command line, " + dir.file("broken.conf") + "): FAILED: " +
           dir.file("broken.conf") +
           ": parse error at line 1, column 13: syntax error "
           "while parsing value - unexpected end of input; expected '[', '{', or a literal\n" +
           skipped},
      {{}, {"QM_CHECK=true", "QM_HOST_ID=3"}, ""},
      {{"-config-file=" + dir.file("check.conf")}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Agent(c.args, c.env);
    EXPECT_TRUE(r.Exited(1)) << r.exit_code << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
    if (c.out.empty()) {
      EXPECT_TRUE(std::regex_match(r.err, std::regex(kFatalLine + "api-token flag required\\.\n")))
          << r.err;
    }
  }
}

// An option that prints and exits with success, found in the environment or a
// file (the one shared with sibling agents included), would end a service for
// good: those come from the command line only.
TEST(AgentOptionsTest, PrintOnlyOptionsComeFromTheCommandLineOnly) {
  testing::TempDir dir;
  for (const char* name : {"help", "h", "version", "help-secret", "license", "build-version"}) {
    SCOPED_TRACE(name);
    std::string env_name = name;
    for (char& c : env_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
    std::ofstream(dir.file("print.conf")) << R"({")" << name << R"(": true, "host-id": 3})";
    for (const auto& [args, env] : {std::pair<std::vector<std::string>, std::vector<std::string>>{
                                        {}, {"QM_" + env_name + "=true", "QM_HOST_ID=3"}},
                                    {{"-config-file=" + dir.file("print.conf")}, {}}}) {
      auto r = Agent(args, env);
      EXPECT_TRUE(r.Exited(1)) << r.exit_code << r.out;
      EXPECT_TRUE(std::regex_match(r.err, std::regex(kFatalLine + "api-token flag required\\.\n")))
          << r.err;
    }
    auto shown = Agent({std::string("-") + name});
    EXPECT_TRUE(shown.Exited(0)) << shown.exit_code << shown.err;
    EXPECT_FALSE(shown.out.empty() && shown.err.empty());
  }
}

TEST(AgentOptionsTest, FaultDetectorNamesSplitAtCommas) {
  struct Case {
    std::string list;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"stall", {"stall"}},
      {"", {}},
      {"stall,pile-up", {"stall", "pile-up"}},
      {" stall , pile-up ,", {"stall", "pile-up"}},
      {",,", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaultDetectorNames(c.list), c.names) << '"' << c.list << '"';
  }
}

TEST(AgentOptionsTest, RunnerOptionsFollowTheRobustOptions) {
  OptionSet options;
  const services::RunOptions o =
      RunnerOptions(SetUpOptions(options, {"-config-file=", "-api-token=t", "-host-id=1",
                                           "-robust-rate=0.5", "-robust-timeout=1m"}));
  EXPECT_EQ(o.RateLimit, 0.5);
  EXPECT_EQ(o.Timeout, std::chrono::minutes(1));
  EXPECT_TRUE(o.PrintStack);
  EXPECT_EQ(o.RetryDelay, std::chrono::nanoseconds(0));
}

// The configuration fetched from the API fills only what no other source set, and
// only the option set it is applied to: each set owns its registry and variables.
TEST(AgentOptionsTest, LaterOptionsShowInTheNextSettingsOnly) {
  OptionSet options;
  const Settings first =
      SetUpOptions(options, {"-config-file=", "-api-token=t", "-host-id=1", "-info-freq=5"});
  OptionSet other;
  (void)SetUpOptions(other, {"-config-file=", "-api-token=u", "-host-id=2"});
  options.Registry().SetMultiple({{"info-freq", "7"}, {"vars-freq", "9"}, {"aggr-uri", "h:1"}});
  const Settings now = options.Current();
  EXPECT_EQ(first.InfoFreq, 5);
  EXPECT_EQ(first.VarsFreq, 300);
  EXPECT_EQ(first.AggregatorURI, "127.0.0.1:8032");
  EXPECT_EQ(now.InfoFreq, 5);
  EXPECT_EQ(now.VarsFreq, 9);
  EXPECT_EQ(now.AggregatorURI, "h:1");
  EXPECT_EQ(other.Current().VarsFreq, 300);
  EXPECT_EQ(other.Current().HostID, 2u);
}

TEST(AgentOptionsTest, ConfigInitNeedsTheIdentity) {
  OptionSet options;
  try {
    ConfigInit(options, {});
    FAIL() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Config not set");
  }
}

}  // namespace
}  // namespace qm::agent
