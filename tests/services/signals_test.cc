#include "services/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "services/version.h"
#include "support/fd_read.h"

namespace qm::services {
namespace {

using qm::testing::ReadAll;

// Whether process `pid` has a handler installed for `sig` (SigCgt in /proc).
bool Catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

class StandardSignals : public ::testing::TestWithParam<int> {};

// The child's standard error is a pipe to us; the signal goes in only once the
// handler is installed.
TEST_P(StandardSignals, EndTheProcessWithStatusZeroAndOneLine) {
#if defined(__SANITIZE_THREAD__)
  // The child starts a thread after fork(), which the thread sanitizer's runtime
  // does not support (it can hang); this test is about process behaviour, not
  // races, and runs in the plain and address-sanitizer builds.
  GTEST_SKIP() << "thread creation after fork is unsupported under TSan";
#endif
  const int sig = GetParam();
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    // As in the agent: the handler is a task of its own, and other threads (here
    // the main one) may have the signals blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread task([] { HandleStandardSignals(log::GetOutput(), "qm-redis-metrics", Version); });
    task.join();
    ::_exit(3);  // only reached if the handler returned
  }
  ::close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Catches(pid, sig) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(Catches(pid, sig));
  ASSERT_EQ(::kill(pid, sig), 0);
  std::string out = ReadAll(err[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string want = "qm-redis-metrics version 1.6.702 exiting on " + SignalName(sig) + "\n";
  ASSERT_GE(out.size(), want.size()) << out;
  EXPECT_EQ(out.substr(out.size() - want.size()), want);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than one line: " << out;
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, StandardSignals, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return SignalName(info.param).substr(3); });

class Captured : public log::Logger {
 public:
  void Print(std::string_view m) override { lines.emplace_back(m); }
  [[noreturn]] void Fatal(std::string_view) override { std::abort(); }
  std::vector<std::string> lines;
};

TEST(HandleStandardSignals, StopRestoresTheDefaultActions) {
  Captured out;
  {
    std::jthread t([&](std::stop_token st) { HandleStandardSignals(out, "a", "1", st); });
  }
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << SignalName(sig);
  }
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace
}  // namespace qm::services
