// The reload decision: the options read again from the same sources as at
// start-up, compared with those in force; and the lines a reload logs.

// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "agent/reload.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "log/log.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qm::agent {
namespace {

// The stream is a temporary that closes at the end of the statement, so the whole content is on
// disk before the next reader opens the file. Truncation drops the old content, so a shorter file
// leaves no tail behind.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

// The default initializers let a case name just the source it is about, as in {.tokenInFile =
// true}.
struct Sources {
  std::vector<std::string> args{};  // besides the configuration file, token and host
  std::vector<std::string> env{};   // "QM_NAME=value"
  std::map<std::string, std::string> service{};
  bool tokenInFile = false;  // else on the command line
};

// The option set as start-up leaves it: `before` in the configuration file,
// read with the command line, environment and service options of `src`.
void StartWith(OptionSet& options, const std::string& file, const std::string& before,
               const Sources& src) {
  WriteFile(file, before);
  std::vector<std::string> args = {"-config-file=" + file, "-host-id=1"};
  // The command line wins over the file, so a token given here would hide a change of the file's
  // token. The case that expects api-token to be pending therefore leaves it out.
  if (!src.tokenInFile) args.push_back("-api-token=t");
  args.insert(args.end(), src.args.begin(), src.args.end());
  for (const std::string& e : src.env) {
    // The split is at the first '=', so a value may hold further ones: "QM_LOG_LEVEL=3" gives
    // QM_LOG_LEVEL and 3. The variables stay set in this process, and the caller has to unset
    // them.
    const std::size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  (void)SetUpOptions(options, args);
  // Service values rank below the file although they are set after it: with 5 from the service and
  // 6 in the file, log-level is 6.
  options.SetFromService(src.service);
}

TEST(ReloadTest, WhichOptionsChangeWhichWaitAndBrokenFiles) {
  struct Case {
    const char* name;
    std::string before;  // the configuration file at start-up
    // An empty string removes the file; a file without options is written as "{}".
    std::string after;   // and at the reload
    Sources src{};
    // Values are compared as text, so the number 6 in the file is expected as "6".
    std::map<std::string, std::string> applied{};
    // Names are expected in alphabetical order, whatever their order in the file, because the
    // vectors are compared element by element.
    std::vector<std::string> pending{};
    std::string error{};  // regex of the error after the file's path; empty: none
  };
  // In the fall-back case the file drops three options: log-level goes from 6 to its default 4 and
  // is applied at once, vars-freq goes from 60 to the service's 120 and waits, and info-freq waits
  // too. Where both applied and pending are left empty without an error, the reload must find no
  // difference at all.
  const Case cases[] = {
      {"an unchanged file changes nothing", R"({"log-level": 4, "vars-freq": 60})",
       R"({"vars-freq": 60, "log-level": 4})"},
      {"the logger's options change at run time",
       R"({"log-level": 4})",
       R"({"log-level": 6, "log-max-size": 10, "log-max-backups": 2})",
       {},
       {{"log-level", "6"}, {"log-max-size", "10"}, {"log-max-backups", "2"}}},
      {"the others wait for the next start; the command line's token stays",
       R"({"vars-freq": 300, "api-token": "x"})",
       R"({"vars-freq": 60, "aggr-uri": "127.0.0.1:9", "log-dir": "/elsewhere", "log-level": 5})",
       {},
       {{"log-level", "5"}},
       {"aggr-uri", "log-dir", "vars-freq"}},
      {"a token from the file",
       R"({"api-token": "x"})",
       R"({"api-token": "y"})",
       {.tokenInFile = true},
       {},
       {"api-token"}},
      {"the command line wins over the file",
       R"({"log-level": 4, "vars-freq": 300})",
       R"({"log-level": 6, "vars-freq": 60})",
       {.args = {"-log-level=5", "-vars-freq=30"}}},
      {"the environment wins over the file",
       R"({"log-level": 4})",
       R"({"log-level": 6})",
       {.env = {"QM_LOG_LEVEL=3"}}},
      {"the file wins over the service, which stays below it",
       R"({})",
       R"({"log-level": 6})",
       {.service = {{"log-level", "5"}, {"vars-freq", "120"}}},
       {{"log-level", "6"}}},
      {"an option left out of the file falls back to the service or default",
       R"({"log-level": 6, "vars-freq": 60, "info-freq": 2})",
       R"({})",
       {.service = {{"vars-freq", "120"}}},
       {{"log-level", "4"}},
       {"info-freq", "vars-freq"}},
      {"a file that no longer parses", R"({"log-level": 4})", "{\"log-level\": 6,\n", {}, {}, {},
       ": parse error at line 2, column 1: syntax error .*"},
      {"a value an option refuses", R"({"log-level": 4})",
       R"({"log-level": "loud", "vars-freq": 60})", {}, {}, {},
       R"(: invalid value "loud" for option log-level: parse error)"},
      {"a configuration file that is gone", R"({"log-level": 4})", "", {}, {}, {},
       ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string file = dir.file("agent.conf");
    OptionSet options;
    StartWith(options, file, c.before, c.src);
    // Made while the file still holds the start-up content; the file changes only afterwards, so
    // the plan has two states to compare.
    const Reloader reloader(options);
    if (c.after.empty()) {
      std::filesystem::remove(file);
    } else {
      WriteFile(file, c.after);
    }
    auto plan = reloader.Plan();
    // The variables must outlast Plan(), which reads the environment again, and must go before the
    // checks below: a failed ASSERT or the continue would leave them set for later cases.
    for (const std::string& e : c.src.env) ::unsetenv(e.substr(0, e.find('=')).c_str());
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      // The match covers the whole message, so extra text fails it. The optional "open " allows
      // for an error from opening the file as well as one from its content.
      EXPECT_TRUE(std::regex_match(plan.error().message(),
                                   std::regex("(open )?" + file + c.error)))
          << plan.error().message();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->applied, c.applied);
    EXPECT_EQ(plan->pending, c.pending);
  }
}

// What one reload logs, in a child process (the logger is process-wide): then
// a DEBUG and an INFO line show which level is in force.
TEST(ReloadTest, LogsReloadedAndAWarningPerWaitingOptionOrTheErrorAlone) {
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[)";
  struct Case {
    const char* name;
    std::string after;
    // One regex per line in the order logged, with nothing left over: a missing or additional line
    // fails the case.
    std::vector<std::string> lines;  // after the stamp's "["
  };
  // Level 6 lets the DEBUG probe through and level 4 does not. The broken file also asks for 6, so
  // the absent DEBUG line shows that nothing of it was taken over.
  const Case cases[] = {
      {"debug level, two options waiting",
       R"({"log-level": 6, "vars-freq": 60, "aggr-uri": "127.0.0.1:9"})",
       {R"(INFO\] pid\[\d+\] reloaded)",
        R"(WARN\] pid\[\d+\] option aggr-uri changed; it takes effect at the next start)",
        R"(WARN\] pid\[\d+\] option vars-freq changed; it takes effect at the next start)",
        R"(DEBUG\] pid\[\d+\] probe)", R"(INFO\] pid\[\d+\] probe)"}},
      {"a broken file: the error alone, the level unchanged",
       R"({"log-level": 6, "vars-freq": )",
       {R"(ERROR\] pid\[\d+\] reload failed, options unchanged: .*/agent\.conf: parse error at )"
        R"(line 1, column \d+: syntax error .*)",
        R"(INFO\] pid\[\d+\] probe)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string file = dir.file("agent.conf");
    auto r = testing::RunFunction([&] {
      OptionSet options;
      // Set up inside the child, so the options and the logger's level belong to that process and
      // each case starts again from level 4.
      StartWith(options, file, R"({"log-level": 4, "vars-freq": 300})", {});
      Reloader reloader(options);
      WriteFile(file, c.after);
      reloader.Reload();
      // The probes come after the reload and in this order, since the expected lines end with
      // DEBUG, where it shows, and then INFO.
      log::Debug("probe");
      log::Print("probe");
      return 0;
    });
    ASSERT_TRUE(r.Exited(0)) << r.err;
    std::stringstream ss(r.err);
    std::vector<std::string> lines;
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // Has to stop the test on a mismatch, because the loop below uses one index for both vectors.
    ASSERT_EQ(lines.size(), c.lines.size()) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + c.lines[i]))) << lines[i];
    }
  }
}

}  // namespace
}  // namespace qm::agent
