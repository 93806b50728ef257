#include "diag/process_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/fd_read.h"
#include "support/temp_dir.h"

namespace qm::diag {
namespace {

using qm::testing::ReadAll;

// A forked process that calls LockProcess, reports "ok" or the error text, and then
// lives (holding whatever it got) until released or killed.
class Locker {
 public:
  Locker(const std::string& dir, const std::string& base) {
    int res[2], hold[2];
    if (::pipe(res) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(res[0]);
      ::close(hold[1]);
      auto st = LockProcess(dir, base);
      std::string msg = st ? "ok" : st.error().message();
      if (::write(res[1], msg.data(), msg.size()) < 0) ::_exit(3);
      ::close(res[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(res[1]);
    ::close(hold[0]);
    result_ = ReadAll(res[0]);
    ::close(res[0]);
    hold_ = hold[1];
  }
  ~Locker() {
    if (pid_ > 0) Kill(SIGKILL);
  }

  const std::string& result() const { return result_; }

  // Ends the child by `sig` and reaps it.
  void Kill(int sig) {
    ::kill(pid_, sig);
    ::close(hold_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string result_;
};

TEST(LockProcess, OneInstancePerNameAndHostUntilTheHolderDies) {
  qm::testing::TempDir tmp;
  std::string dir = tmp.file("run/locks");  // does not exist yet
  ::umask(022);

  Locker first(dir, "qm-redis-metrics_7");
  ASSERT_EQ(first.result(), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/qm-redis-metrics_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  {
    Locker second(dir, "qm-redis-metrics_7");
    EXPECT_EQ(second.result(), "Cannot lock file");
    Locker other_host(dir, "qm-redis-metrics_8");
    EXPECT_EQ(other_host.result(), "ok");
  }

  // A crash must not leave the lock behind, although the file stays on disk.
  first.Kill(SIGKILL);
  ASSERT_EQ(::stat((dir + "/qm-redis-metrics_7").c_str(), &st), 0);
  Locker after_crash(dir, "qm-redis-metrics_7");
  EXPECT_EQ(after_crash.result(), "ok");
}

TEST(LockProcess, ReportsOpenErrors) {
  qm::testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("taken").c_str(), 0755), 0);
  auto st = LockProcess(tmp.path().string(), "taken");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + tmp.file("taken") + ": Is a directory");
}

TEST(LockProcess, UncreatableDirectoryIsFatal) {
  qm::testing::TempDir tmp;
  std::string blocker = tmp.file("file");
  ASSERT_EQ(::close(::open(blocker.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  std::string dir = blocker + "/locks";

  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    (void)LockProcess(dir, "x_1");
    ::_exit(0);
  }
  ::close(err[1]);
  std::string out = ReadAll(err[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("[FATAL] pid[" + std::to_string(pid) + "] error creating locking directory (" +
                     dir + "): mkdir " + blocker + ": Not a directory"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace qm::diag
