// The leveled logger. Each case runs in a forked child, because the level and the
// destination are process-wide and a fatal call ends the process.

// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qm::log {
namespace {

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

testing::ChildResult InChild(const std::function<void()>& body) {
  return testing::RunFunction([&] {
    body();
    return 0;
  });
}

void ExpectLines(const std::string& out, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), patterns.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(kStamp + patterns[i])))
        << lines[i] << "\n  !~ " << patterns[i];
  }
  if (!out.empty()) {
    EXPECT_EQ(out.back(), '\n');
  }
}

TEST(LogTest, LineFormatAndLevels) {
  struct Case {
    int level;
    std::function<void()> call;
    std::vector<std::string> lines;  // patterns after the stamp
  };
  const Case cases[] = {
      {4, [] { Print("connected"); }, {R"(\[INFO\] pid\[\d+\] connected)"}},
      {4,
       [] { Warn("{}-{}-{}", 1, Quote("a"), qm::Error("boom")); },
       {R"(\[WARN\] pid\[\d+\] 1-"a"-boom)"}},
      {3, [] { Print("dropped"); }, {}},
      {3, [] { Warn("w"); }, {R"(\[WARN\] w)"}},
      {2, [] { Write(kError, "e{}", 1); }, {R"(\[ERROR\] e1)"}},
      {5, [] { Write(kVerbose, "v"); }, {R"(\[VERBOSE\] pid\[\d+\] v)"}},
      {5, [] { Debug("d"); }, {}},
      {6, [] { Debug("a {} {}", 1, 2); }, {R"(\[DEBUG\] pid\[\d+\] a 1 2)"}},
      {4,
       [] { Print("ends with a line feed\n"); },
       {R"(\[INFO\] pid\[\d+\] ends with a line feed)"}},
      {4, [] { Info("{}\n", "two"); }, {R"(\[INFO\] pid\[\d+\] two)"}},
      {-1,
       [] {
         Warn("w");
         Write(kFatal, "f");
       },
       {}},
      {9, [] { Debug("here"); }, {R"(log_test\.cc:\d+: \[DEBUG\] pid\[\d+\] here)"}},
      {7, [] { GetOutput().Format("plain {}", 7); }, {R"(log_test\.cc:\d+: plain 7)"}},
      {0, [] { GetOutput().Print("untagged"); }, {"untagged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " " << c.lines.size());
    auto r = InChild([&] {
      SetLevel(c.level);
      c.call();
    });
    EXPECT_TRUE(r.Exited(0));
    ExpectLines(r.err, c.lines);
  }
}

TEST(LogTest, SetLevelClampsAndSourceMeansDebug) {
  const std::pair<int, int> cases[] = {{-1, 0}, {0, 0}, {3, 3}, {6, 6}, {7, 6}, {9, 6}};
  for (auto [set, want] : cases) {
    auto r = testing::RunFunction([set = set] {
      SetLevel(set);
      return CurrentLevel();
    });
    EXPECT_TRUE(r.Exited(want)) << set;
  }
  // The source position is the line of the logging call.
  auto r = InChild([] {
    SetLevel(kSource);
    Info("{}", "b");
  });
  EXPECT_NE(r.err.find("log_test.cc:" + std::to_string(__LINE__ - 2) + ": "), std::string::npos)
      << r.err;
}

// Counts how often it is formatted.
struct Counted {
  int* formatted;
};
std::string ToString(const Counted& c) {
  ++*c.formatted;
  return "counted";
}

TEST(LogTest, OneOperandIsWrittenAsItIsAndADisabledLevelFormatsNothing) {
  auto r = testing::RunFunction([] {
    SetLevel(kInfo);
    int formatted = 0;
    Debug("{}", Counted{&formatted});
    Write(kVerbose, "{} {}", Counted{&formatted}, 1);
    Info("{} {}", Counted{&formatted}, qm::Error("x"));
    Warn("{} 100% {{}}");
    return formatted;
  });
  EXPECT_TRUE(r.Exited(1)) << r.exit_code;
  ExpectLines(r.err,
              {R"(\[INFO\] pid\[\d+\] counted x)", R"(\[WARN\] pid\[\d+\] \{\} 100% \{\{\}\})"});
}

TEST(LogTest, FatalEndsTheProcessAtAnyLevel) {
  struct Case {
    int level;
    std::function<void()> call;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {4, [] { Fatal("can't start: {}", qm::Error("x")); }, {R"(\[FATAL\] pid\[\d+\] can't start: x)"}},
      {1, [] { Fatal("bye"); }, {R"(\[FATAL\] bye)"}},
      {0, [] { Fatal("{}", "silent"); }, {}},
      {4, [] { Die("died"); }, {R"(\[FATAL\] pid\[\d+\] died)"}},
      {0, [] { GetOutput().Fatal("raw 1"); }, {"raw 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto r = InChild([&] {
      SetLevel(c.level);
      c.call();
    });
    EXPECT_TRUE(r.Exited(1)) << r.exit_code << " " << r.signal;
    ExpectLines(r.err, c.lines);
  }
}

TEST(LogTest, LinesFromManyThreadsNeverInterleave) {
  auto r = InChild([] {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Info("thread {} line {} {}", t, i, std::string(100, 'z'));
      });
    }
  });
  ASSERT_TRUE(r.Exited(0));
  std::stringstream ss(r.err);
  int n = 0;
  const std::regex line(kStamp + R"(\[INFO\] pid\[\d+\] thread \d line \d+ z{100})");
  for (std::string l; std::getline(ss, l); ++n) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(n, 8 * 200);
}

TEST(LogTest, UseLogfile) {
  testing::TempDir dir;
  const std::string path = dir.file("agent_7.log");
  auto r = InChild([&] {
    ::umask(022);
    auto bad = UseLogfile(dir.file("no/such/dir.log"), {});
    Info("still on stderr: {}", bad ? "ok" : bad.error().message());
    if (!UseLogfile(path, {100, 2})) std::_Exit(9);
    Print("to the file");
    Warn("and again");
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  ExpectLines(
      r.err,
      {R"(\[INFO\] pid\[\d+\] still on stderr: open .*/no/such/dir\.log: No such file or directory)"});
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ExpectLines(ss.str(), {R"(\[INFO\] pid\[\d+\] to the file)", R"(\[WARN\] pid\[\d+\] and again)"});
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

// Lines written by many threads while the file is renamed and reopened: every
// line lands whole in the old file or the new one, none is lost, and lines after
// the reopen go to the new file.
TEST(LogTest, ReopenLogfileLosesAndTearsNoLine) {
  testing::TempDir dir;
  const std::string path = dir.file("agent_7.log");
  const std::string moved = dir.file("agent_7.log.1");
  constexpr int kThreads = 4;
  auto r = InChild([&] {
    if (!UseLogfile(path, {})) std::_Exit(9);
    std::atomic<bool> reopened{false};
    std::atomic<int> total{0};
    {
      // Each thread goes on until it has written 20 lines after the reopen.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &reopened, &total] {
          for (int i = 0, after = 0; after < 20; ++i) {
            const bool late = reopened.load();
            Info("thread {} line {} {}", t, i, std::string(200, 'z'));
            ++total;
            if (late) ++after;
          }
        });
      }
      // Once a few lines are in, as an operator's rotation would find it (each
      // line is one write of about 260 bytes; under TSan a single line could be
      // all the moved file got before the reopen).
      while (std::filesystem::file_size(path) < 1024) std::this_thread::yield();
      std::filesystem::rename(path, moved);
      if (!ReopenLogfile({})) std::_Exit(8);
      reopened = true;
    }
    Info("total {}", total.load());
  });
  ASSERT_TRUE(r.Exited(0)) << r.exit_code << r.err;
  const std::regex line(kStamp + R"(\[INFO\] pid\[\d+\] thread (\d) line (\d+) z{200})");
  std::set<std::string> seen;
  std::string last;
  for (const std::string& file : {moved, path}) {
    std::ifstream in(file);
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) {
      last = l;
      if (file == path && l.find("] total ") != std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << file << ": " << l;
      EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << "twice: " << l;
    }
    EXPECT_GT(n, 1) << file;
  }
  std::smatch total;
  ASSERT_TRUE(std::regex_search(last, total, std::regex(R"(\] total (\d+)$)"))) << last;
  EXPECT_EQ(seen.size(), std::stoul(total[1].str()));
}

// Copies `data` through WriteStream and returns when the copier has ended.
void Feed(int level, const std::string& prefix, const std::string& data) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::_Exit(9);
  std::jthread copier = WriteStream(level, sv[0], prefix);
  if (::write(sv[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::_Exit(9);
  }
  ::shutdown(sv[1], SHUT_WR);
  copier.join();  // ends at the end of the stream
  ::close(sv[1]);
}

TEST(LogTest, WriteStreamCopiesLines) {
  auto r = InChild([] {
    Feed(kDebug, "", "above the level\n");
    Feed(kWarn, "(stdout)", "hello\r\nworld\n\nlast");
    Feed(kWarn, "", "no prefix\n");
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  ExpectLines(r.err,
              {R"(\[WARN\] pid\[\d+\] \(stdout\)  hello)",
               R"(\[WARN\] pid\[\d+\] \(stdout\)  world)", R"(\[WARN\] pid\[\d+\] \(stdout\)  )",
               R"(\[WARN\] pid\[\d+\] \(stdout\)  last)", R"(\[WARN\] pid\[\d+\] no prefix)"});
}

TEST(LogTest, WriteStreamGivesUpAfterRepeatedReadErrors) {
  testing::TempDir dir;
  auto r = InChild([&] {
    SetLevel(kWarn);
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // read() fails
    WriteStream(kWarn, fd, "x").join();
    if (::fcntl(fd, F_GETFD) != -1) std::_Exit(8);  // the copier closes what it owns
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::vector<std::string> want(5, R"(\[ERROR\] error in log stream scanner: Is a directory)");
  want.push_back(R"(\[ERROR\] too many errors reading stream: Is a directory)");
  ExpectLines(r.err, want);
}

// A stream that never ends (its writer keeps it open) still lets the copier's
// owner end it: destroying the thread requests the stop and joins.
TEST(LogTest, WriteStreamEndsOnAStopRequest) {
  auto r = InChild([] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::_Exit(9);
    { std::jthread copier = WriteStream(kWarn, sv[0], ""); }
    if (::fcntl(sv[0], F_GETFD) != -1) std::_Exit(8);  // the copier closed it
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
}

TEST(LogTest, UseSyslogWithoutADaemonFails) {
  if (std::filesystem::exists("/dev/log")) GTEST_SKIP() << "a system log daemon is present";
  auto r = InChild([] {
    auto st = UseSyslog("qm-redis-metrics_7");
    Info("{}", st ? "switched" : st.error().message());
  });
  ExpectLines(r.err,
              {R"(\[INFO\] pid\[\d+\] syslog unavailable: /dev/log: No such file or directory)"});
}

}  // namespace
}  // namespace qm::log
