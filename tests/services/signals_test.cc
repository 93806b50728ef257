#include "services/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "services/version.h"
#include "support/child_process.h"

namespace qm::services {
namespace {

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

// The child signals itself once the handler is installed; its standard error is
// what the test reads.
TEST_P(StandardSignals, EndTheProcessWithStatusZeroAndOneLine) {
#if defined(__SANITIZE_THREAD__)
  // The child starts a thread after fork(), which the thread sanitizer's runtime
  // does not support (it can hang); this test is about process behaviour, not
  // races, and runs in the plain and address-sanitizer builds.
  GTEST_SKIP() << "thread creation after fork is unsupported under TSan";
#endif
  const int sig = GetParam();
  const auto r = testing::RunFunction([sig] {
    // As in the agent: the handler is a task of its own, and other threads (here
    // the main one) may have the signals blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::jthread task([](std::stop_token stop) {
      HandleStandardSignals(stop, log::GetOutput(), "qm-redis-metrics", kVersion);
    });
    while (!Catches(::getpid(), sig)) std::this_thread::yield();
    ::kill(::getpid(), sig);
    task.join();
    return 3;  // only reached if the handler returned
  });
  ASSERT_TRUE(r.Exited(0)) << "exit " << r.exit_code << " signal " << r.signal;
  const std::string want = "qm-redis-metrics version 1.6.702 exiting on " + SignalName(sig) + "\n";
  ASSERT_GE(r.err.size(), want.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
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
    std::jthread t([&](std::stop_token st) { HandleStandardSignals(st, out, "a", "1"); });
  }
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << SignalName(sig);
  }
  EXPECT_TRUE(out.lines.empty());
}

// SIGHUP never ends the process once caught: the hang-ups before the reload task
// starts give it one reload, each later one another, and one after the task
// stopped is still caught.
TEST(HandleReloadSignals, QueuesHangUpsUntilTheTaskRunsAndNeverEnds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "thread creation after fork is unsupported under TSan";
#endif
  const auto r = testing::RunFunction([] {
    CatchReloadSignal();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);  // as for the tasks' threads
    ::kill(::getpid(), SIGHUP);                   // pending until the task unblocks it
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    int reloads = 0;
    auto waitFor = [&](int n) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return reloads >= n; });
    };
    {
      std::jthread task([&](std::stop_token stop) {
        HandleReloadSignals(stop, [&] {
          std::lock_guard lock(mu);
          ++reloads;
          cv.notify_all();
        });
      });
      waitFor(1);
      ::kill(::getpid(), SIGHUP);
      waitFor(2);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), SIGHUP);
    std::fprintf(stderr, "reloads %d\n", reloads);
    return 0;
  });
  ASSERT_TRUE(r.Exited(0)) << "exit " << r.exit_code << " signal " << r.signal;
  EXPECT_EQ(r.err, "reloads 2\n");
}

}  // namespace
}  // namespace qm::services
