// The option registry: sources and their precedence, configuration files, the
// help text, the current values and the registration faults.
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/secret.h"
#include "support/temp_dir.h"

namespace qm::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "QMCFGTEST";

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  ~ScopedEnv() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
}

// A registry like the agent's, with a few options of each kind.
struct Registry {
  Config cfg;
  int info_freq = 1;
  std::uint64_t host_id = 0;
  std::string token;
  std::chrono::nanoseconds period{};
  Registry(std::string config_file = "") {
    cfg.Name = "prog";
    cfg.Version = {"1.2.3"};
    cfg.Synopsis = "a test program.";
    cfg.ConfigFile = std::move(config_file);
    cfg.EnvPrefix = kPrefix;
    cfg.Init();
    cfg.IntVar(&info_freq, "info-freq", 1, "How often");
    cfg.Uint64Var(&host_id, "host-id", 0, "Host");
    cfg.StringVar(&token, "api-token", "", "Token");
    cfg.DurationVar(&period, "period", 0s, "Period");
  }
};

TEST(ConfigTest, SourcePrecedence) {
  // Command line > environment > files in order > SetMultiple > default.
  struct Case {
    bool cmd, env, file1, file2, later;
    int want;
  };
  const Case cases[] = {
      {true, true, true, true, true, 5},      {false, true, true, true, true, 7},
      {false, false, true, true, true, 9},    {false, false, false, true, true, 11},
      {false, false, false, false, true, 13}, {false, false, false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "want " << c.want);
    testing::TempDir dir;
    WriteFile(dir.file("1.conf"), c.file1 ? R"({"info-freq": 9})" : "{}");
    WriteFile(dir.file("2.conf"), c.file2 ? R"({"info-freq": 11, "host-id": "7"})" : "{}");
    ScopedEnv env;
    if (c.env) env.Set(std::string(kPrefix) + "_INFO_FREQ", "7");
    Registry r(dir.file("1.conf") + "," + dir.file("2.conf"));
    std::vector<std::string> args;
    if (c.cmd) args.push_back("-info-freq=5");
    ASSERT_TRUE(r.cfg.Parse(args));
    if (c.later) r.cfg.SetMultiple({{"info-freq", "13"}, {"period", "2m"}});
    EXPECT_EQ(r.info_freq, c.want);
    EXPECT_EQ(r.period, c.later ? 2min : 0s);
    EXPECT_EQ(r.host_id, c.file2 ? 7u : 0u);
  }
}

// A command-line-only option is taken from nowhere else, and the sources read
// are named in order: only those that had something, and files that exist.
TEST(ConfigTest, CommandLineOnlyAndSourcesRead) {
  struct Case {
    std::vector<std::string> args;
    bool env, file;
    bool want_mode;
    std::vector<std::string> want_sources;  // "<file>": the configuration file
  };
  const Case cases[] = {
      {{"-mode"}, false, false, true, {"command line"}},
      {{}, true, true, false, {"environment", "<file>"}},
      {{"-info-freq=2"}, true, false, false, {"command line", "environment"}},
      {{}, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case with " << c.args.size() << " args, env " << c.env
                                      << ", file " << c.file);
    testing::TempDir dir;
    const std::string file = dir.file("prog.conf");
    // The file and the environment try to switch the mode on; the file also sets
    // an option, so that it counts as read.
    if (c.file) WriteFile(file, R"({"mode": true, "period": "1m"})");
    ScopedEnv env;
    if (c.env) {
      env.Set(std::string(kPrefix) + "_MODE", "true");
      env.Set(std::string(kPrefix) + "_HOST_ID", "3");
    }
    Registry r(file + "," + dir.file("absent.conf"));
    bool mode = false;
    r.cfg.BoolVar(&mode, "mode", false, "A mode");
    r.cfg.CommandLineOnly("mode");
    ASSERT_TRUE(r.cfg.Parse(c.args));
    r.cfg.SetMultiple({{"mode", "true"}});
    EXPECT_EQ(mode, c.want_mode);
    std::vector<std::string> want = c.want_sources;
    for (std::string& w : want) {
      if (w == "<file>") w = file;
    }
    EXPECT_EQ(r.cfg.SourcesRead(), want);
  }
}

// A FIFO (or a directory, a device) in a configuration file's place is refused at
// once instead of blocking the start-up, -check and every reload on it.
TEST(ConfigTest, OnlyRegularFilesAreRead) {
  testing::TempDir dir;
  const std::string fifo = dir.file("fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path().string(), std::string("/dev/null")}) {
    Registry r(path);
    auto parsed = r.cfg.Parse({});
    ASSERT_FALSE(parsed) << path;
    EXPECT_EQ(parsed.error().message(), path + ": not a regular file");
  }
}

TEST(ConfigTest, EnvironmentAndMapsDropWhatTheyCannotUse) {
  ScopedEnv env;
  env.Set("qmcfgtest_HOST_ID", "3");                  // prefix in the wrong case
  env.Set(std::string(kPrefix) + "_INFO_FREQ", "x");  // rejected value
  env.Set(std::string(kPrefix) + "_UNKNOWN", "1");
  env.Set(std::string(kPrefix) + "_API_TOKEN", "a=b");
  Registry r;
  ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(r.host_id, 0u);
  EXPECT_EQ(r.info_freq, 1);
  EXPECT_FALSE(r.cfg.FlagWasSet("info-freq"));
  EXPECT_EQ(r.token, "a=b");
  // A rejected value leaves the option unset, so a later map may still fill it.
  r.cfg.SetMultiple({{"info-freq", "4"}, {"api-token", "other"}, {"nope", "1"}});
  EXPECT_EQ(r.info_freq, 4);
  EXPECT_EQ(r.token, "a=b");
}

TEST(ConfigTest, Normalize) {
  Registry r;
  const auto got = r.cfg.Normalize({
      "QMCFGTEST_INFO_FREQ=0",
      "QMCFGTEST_Host_Id=1=2",
      "QMCFGTEST_INFO_FREQ=3",  // a later entry wins
      "QMCFGTEST_NOVALUE",
      "qmcfgtest_API_TOKEN=x",
      "OTHER_PERIOD=1s",
      "QMCFGTEST_=empty",
  });
  const std::map<std::string, std::string> want = {
      {"info-freq", "3"}, {"host-id", "1=2"}, {"", "empty"}};
  EXPECT_EQ(got, want);
}

TEST(ConfigTest, EnvironmentPrefixWithEqualsIsRefused) {
  ScopedEnv env;
  env.Set(std::string(kPrefix) + "_INFO_FREQ", "7");
  Registry r;
  r.cfg.EnvPrefix = "QM=X";
  auto st = r.cfg.Parse({"-info-freq=2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid character in environment prefix: '='");
  EXPECT_EQ(r.info_freq, 1) << "nothing is read";
}

TEST(ConfigTest, ConfigurationFiles) {
  struct Case {
    std::string content;
    std::string error;  // empty: Parse succeeds; else a part of the error text
    int info_freq;
    std::uint64_t host_id;
  };
  const Case cases[] = {
      {R"({"info-freq": 30, "host-id": "1234567"})", "", 30, 1234567},
      {R"({"info-freq": 2000000})", R"(invalid value "2e+06" for option info-freq: parse error)", 1,
       0},
      {R"({"host-id": 1234567})",  // arrives as 1.234567e+06
       R"(invalid value "1.234567e+06" for option host-id: parse error)", 1, 0},
      {R"({"host-id": 123456})", "", 1, 123456},
      {R"({"unknown": 1, "info-freq": 2})", "", 2, 0},
      {R"({"api-token": null, "info-freq": 1.0})", "", 1, 0},
      {R"({"host-id": 5, "info-freq": 0.5})",  // applied members stay
       R"(invalid value "0.5" for option info-freq: parse error)", 1, 5},
      {R"({"period": "5"})", R"(invalid value "5" for option period: parse error)", 1, 0},
      {"{\"info-freq\": 3,}",
       "parse error at line 1, column 17: syntax error while parsing object key - unexpected '}'; "
       "expected string literal",
       1, 0},
      {R"([1, 2])", "cannot read a JSON array as an object of options", 1, 0},
      {"", "parse error at line 1, column 1: syntax error while parsing value", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::TempDir dir;
    WriteFile(dir.file("a.conf"), c.content);
    Registry r(dir.file("a.conf"));
    auto st = r.cfg.Parse(std::vector<std::string>{});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // The file's path first, then the reason.
      EXPECT_EQ(st.error().message().rfind(dir.file("a.conf") + ": ", 0), 0u);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(r.info_freq, c.info_freq);
    EXPECT_EQ(r.host_id, c.host_id);
  }
}

TEST(ConfigTest, JsonValuesAsOptionText) {
  testing::TempDir dir;
  WriteFile(dir.file("a.conf"), R"({"api-token": 1500000, "x": 1, "host-id": "9"})");
  WriteFile(dir.file("b.conf"), R"({"api-token": [1, "a", true, null, {"k": 0.5}]})");
  Registry r(dir.file("a.conf"));
  ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(r.token, "1.5e+06");
  Registry r2(dir.file("b.conf"));
  ASSERT_TRUE(r2.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(r2.token, "[1 a true <nil> {k:0.5}]");
}

TEST(ConfigTest, MissingFiles) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing.conf");
  WriteFile(dir.file("b.conf"), R"({"info-freq": 4})");
  {
    // A default file that does not exist is skipped; the next one is read.
    Registry r(missing + "," + dir.file("b.conf"));
    ASSERT_TRUE(r.cfg.Parse(std::vector<std::string>{}));
    EXPECT_EQ(r.info_freq, 4);
  }
  {
    Registry r;
    auto st = r.cfg.Parse({"-config-file=" + missing});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + missing + ": No such file or directory");
  }
  {
    // The first error stops the list: later files are not read.
    WriteFile(dir.file("bad.conf"), "{");
    Registry r;
    ASSERT_FALSE(r.cfg.Parse({"-config-file", dir.file("bad.conf") + "," + dir.file("b.conf")}));
    EXPECT_EQ(r.info_freq, 1);
  }
  {
    // A device without end is no configuration file: refused before it is read.
    Registry r;
    auto st = r.cfg.Parse({"-config-file=/dev/zero"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "/dev/zero: not a regular file");
  }
}

// The registry behind the golden help text: boundaries of the 30-column layout,
// hidden options, quoting, and a masked secret.
struct UsageRegistry {
  Config cfg;
  bool b = false;
  std::string s, t, w, secret;
  double f = 0;
  std::chrono::nanoseconds d{};
  UsageRegistry() {
    cfg.Name = "prog";
    cfg.Synopsis = "a test program.\n";
    cfg.ConfigFile = "/etc/prog.conf";
    cfg.Init();
    // "  -" + name + "=" + quoted default: 30 characters exactly, then 31.
    cfg.StringVar(&s, "exactly-30-wide", "abcdefghi", "Padded to no extra width");
    cfg.StringVar(&t, "wrapped-at-31-ch", "abcdefghi", "Moves to the next line");
    cfg.StringVar(&w, "quoted", "a \"b\"\t\\", "Quoted default");
    cfg.BoolVar(&b, "secret-switch", false, "Hidden");
    cfg.Float64Var(&f, "rate", 1, "A float");
    cfg.DurationVar(&d, "wait", 15s, "A duration");
    cfg.StringVar(&secret, "api-token", "", "Token");
    cfg.Hide("secret-switch");
    cfg.MarkSecret("api-token", MaskSecret);
  }
};

std::string ReadTestData(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/config/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConfigTest, UsageText) {
  UsageRegistry r;
  ASSERT_TRUE(r.cfg.Parse({"-wait=1m30s", "-api-token=hunter2", "-rate", "2500000"}));
  EXPECT_EQ(r.cfg.UsageText(false), ReadTestData("usage.golden"));
  EXPECT_EQ(r.cfg.UsageText(true), ReadTestData("usage_hidden.golden"));
  EXPECT_EQ(r.secret, "hunter2") << "masking leaves the value alone";
}

TEST(ConfigTest, CurrentConfig) {
  UsageRegistry r;
  r.cfg.MarkSecret("quoted", MaskUrl);
  ASSERT_TRUE(r.cfg.Parse({"-api-token=hunter2", "-wait=0", "-quoted=socks5://u:p@h:1"}));
  const auto cur = r.cfg.CurrentConfig();
  const std::map<std::string, std::string> want = {
      {"api-token", "********"},
      {"config-file", "/etc/prog.conf"},
      {"exactly-30-wide", "abcdefghi"},
      {"h", "false"},
      {"help", "false"},
      {"quoted", "socks5://********@h:1"},
      {"rate", "1"},
      {"secret-switch", "false"},
      {"wrapped-at-31-ch", "abcdefghi"},
      {"version", "false"},
      {"wait", "0"},
  };
  EXPECT_EQ(cur, want);
}

class Echo final : public FlagValue {
 public:
  Status Set(std::string_view text) override { return Fail("cannot use " + Quote(text)); }
  std::string String() const override { return ""; }
};

// A secret never reaches an error text: not as the value of its own option, not
// as a value that is itself a secret option written out (an empty variable left
// unquoted shifts "-api-token=..." into the previous option's value), and not in
// the text a JSON reader quotes around a syntax error.
TEST(SecretTest, ErrorsMaskSecrets) {
  struct Case {
    std::vector<std::string> args;
    std::string file;  // content of the configuration file; none when empty
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      {{"-host-id", "-api-token=SECRET123"},
       "",
       R"(invalid value "-api-token=********" for flag -host-id: parse error)"},
      {{"--period", "--api-token=SECRET123"},
       "",
       R"(invalid value "--api-token=********" for flag -period: parse error)"},
      // A value parser that quotes what it refused.
      {{"-echo", "-api-token=SECRET\"123"},
       "",
       R"(invalid value "-api-token=********" for flag -echo: cannot use "-api-token=********")"},
      {{"---api-token=SECRET123"}, "", "bad flag syntax: ---api-token=********"},
      {{"-period=-proxy-uri=socks5://u:SECRET@h:1"},
       "",
       R"(invalid value "-proxy-uri=socks5://********@h:1" for flag -period)"},
      {{},
       "{\"api-token\": \"SECRET123\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {{},
       "{\"proxy-uri\": \"socks5://user:SECRET\t@h:1\"}",
       "control character U+0009 (HT) must be escaped"},
      {{},
       "{\"period\": \"-api-token=SECRET123\"}",
       R"(invalid value "-api-token=********" for option period)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + c.file);
    testing::TempDir dir;
    WriteFile(dir.file("a.conf"), c.file);
    Registry r(c.file.empty() ? "" : dir.file("a.conf"));
    r.cfg.MarkSecret("api-token", MaskSecret);
    r.cfg.MarkSecret("proxy-uri", MaskUrl);
    std::string proxy;
    r.cfg.StringVar(&proxy, "proxy-uri", "", "Proxy");
    Echo echo;
    r.cfg.Var(&echo, "echo", "Refuses every value, quoting it");
    const auto st = r.cfg.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().find("SECRET"), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}

enum class Mode : std::int64_t { kA = 3 };
enum class Small : char { kA };

class Pair final : public FlagValue {
 public:
  Status Set(std::string_view text) override {
    if (text.find(':') == std::string_view::npos) return Fail("want a:b");
    v = text;
    return Ok();
  }
  std::string String() const override { return v; }
  std::string v = "x:y";
};

TEST(ConfigTest, AddByKind) {
  Config cfg;
  cfg.Name = "prog";
  cfg.Init();
  bool b = true;
  int i = 2;
  std::int64_t i64 = -3;
  unsigned u = 4;
  std::uint64_t u64 = 5;
  double f = 0.25;
  std::string s = "s";
  std::chrono::nanoseconds d = 90s;
  Mode m = Mode::kA;
  Pair p;
  cfg.AddMultiple({
      {"b", {"", &b, false}},
      {"i", {"", &i, false}},
      {"i64", {"", &i64, false}},
      {"u", {"", &u, false}},
      {"u64", {"", &u64, true}},
      {"f", {"", &f, false}},
      {"s", {"", &s, false}},
      {"d", {"", &d, false}},
      {"m", {"", &m, false}},
      {"p", {"", &p, false}},
  });
  const std::map<std::string, std::string> defaults = {
      {"b", "true"}, {"i", "2"}, {"i64", "-3"},  {"u", "4"}, {"u64", "5"},
      {"f", "0.25"}, {"s", "s"}, {"d", "1m30s"}, {"m", "3"}, {"p", "x:y"}};
  for (const auto& [name, text] : defaults) {
    EXPECT_EQ(cfg.Flags().Lookup(name)->def_value, text) << name;
  }
  std::chrono::nanoseconds* owned = cfg.Duration("owned", 2s, "");
  EXPECT_EQ(*owned, 2s);
  auto st = cfg.Parse({"-m=7", "-p=1:2", "-b=false", "-u64", "9", "-owned=1m"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m, static_cast<Mode>(7));
  EXPECT_EQ(p.v, "1:2");
  EXPECT_FALSE(b);
  EXPECT_EQ(u64, 9u);
  EXPECT_EQ(*owned, 1min);
  EXPECT_EQ(cfg.Parse({"-p=12"}).error().message(), "invalid value \"12\" for flag -p: want a:b");
  EXPECT_EQ(cfg.UsageText(false).find("-u64"), std::string::npos) << "hidden through AddMultiple";
}

TEST(ConfigTest, ProgrammingFaults) {
  Config cfg;
  cfg.Name = "prog";
  cfg.Init();
  auto fault = [&](auto&& register_it) -> std::string {
    try {
      register_it();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no fault";
  };
  int x = 0;
  long long ll = 0;
  float fl = 0;
  Small sm = Small::kA;
  const int cx = 0;
  EXPECT_EQ(fault([&] { cfg.Add(&ll, "ll", ""); }), "variable type not supported for option ll");
  EXPECT_EQ(fault([&] { cfg.Add(&fl, "fl", ""); }), "variable type not supported for option fl");
  EXPECT_EQ(fault([&] { cfg.Add(&sm, "sm", ""); }), "variable type not supported for option sm");
  EXPECT_EQ(fault([&] {
              cfg.AddMultiple({{"cx", {"", &cx, false}}});
            }),
            "variable type not supported for option cx");
  EXPECT_EQ(fault([&] {
              cfg.AddMultiple({{"v", {"", 5, false}}});
            }),
            "variable type not supported for option v");
  EXPECT_EQ(fault([&] { cfg.IntVar(&x, "version", 0, ""); }), "prog flag redefined: version");
  Config unnamed;
  unnamed.Init();
  EXPECT_EQ(fault([&] { unnamed.Int("h", 0, ""); }), "flag redefined: h");
}

// -version stops before the environment and files are read; -help after them,
// so that the help text shows the values in force. Neither prints nor ends the
// process: that is the program's call.
TEST(ConfigTest, VersionAndHelpAreReportedWithTheParseResult) {
  testing::TempDir dir;
  WriteFile(dir.file("bad.conf"), "not json");
  WriteFile(dir.file("good.conf"), R"({"host-id": "42"})");
  ScopedEnv env;
  env.Set(std::string(kPrefix) + "_INFO_FREQ", "6");

  {
    Registry r(dir.file("bad.conf"));
    auto st = r.cfg.Parse({"-version", "-info-freq=x2"});  // the command line is parsed first
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid value \"x2\" for flag -info-freq: parse error");
  }
  {
    Registry r(dir.file("bad.conf"));
    auto st = r.cfg.Parse({"--version"});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->WantVersion);
    EXPECT_FALSE(st->WantHelp);
    EXPECT_EQ(r.info_freq, 1);  // the environment is not read
    EXPECT_EQ(r.cfg.VersionText(), "prog version 1.2.3");
  }
  for (const char* help : {"-h", "-help"}) {
    SCOPED_TRACE(help);
    Registry r(dir.file("good.conf"));
    auto st = r.cfg.Parse({help});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->WantHelp);
    EXPECT_FALSE(st->WantVersion);
    const std::string text = r.cfg.UsageText(false);
    EXPECT_NE(text.find("  -host-id                     \"42\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  -info-freq                   \"6\"\n"), std::string::npos) << text;
  }
  {
    Registry r(dir.file("bad.conf"));
    auto st = r.cfg.Parse({"-help"});
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().message().rfind(dir.file("bad.conf") + ": parse error at line 1, column 2", 0),
        0u)
        << st.error().message();
  }
  {
    Registry r;
    auto st = r.cfg.Parse(std::vector<std::string>{});
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->WantHelp);
    EXPECT_FALSE(st->WantVersion);
  }
}

}  // namespace
}  // namespace qm::config
