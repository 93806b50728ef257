#include "diag/process_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
      // The first byte tells a lock held elsewhere from any other error.
      std::string msg =
          st ? "-ok" : (st.error().is(ErrorKind::kLocked) ? "L" : "-") + st.error().message();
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
    held_elsewhere_ = result_.starts_with("L");
    if (!result_.empty()) result_.erase(0, 1);
    hold_ = hold[1];
  }
  ~Locker() {
    if (pid_ > 0) Kill(SIGKILL);
  }

  const std::string& result() const { return result_; }
  // The error was of kind kLocked.
  bool held_elsewhere() const { return held_elsewhere_; }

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
  bool held_elsewhere_ = false;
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
    EXPECT_TRUE(second.held_elsewhere());
    Locker other_host(dir, "qm-redis-metrics_8");
    EXPECT_EQ(other_host.result(), "ok");
  }

  // A crash must not leave the lock behind, although the file stays on disk.
  first.Kill(SIGKILL);
  ASSERT_EQ(::stat((dir + "/qm-redis-metrics_7").c_str(), &st), 0);
  Locker after_crash(dir, "qm-redis-metrics_7");
  EXPECT_EQ(after_crash.result(), "ok");
}

// The probe of -check: tells what LockProcess would meet, makes nothing and
// leaves no lock behind.
TEST(ProbeLock, TellsWithoutMakingOrKeeping) {
  qm::testing::TempDir tmp;
  ::umask(022);
  const std::string dir = tmp.file("run/locks");
  const std::string base = "qm-redis-metrics_7";

  // Nothing there yet: fine, and still nothing there.
  ASSERT_TRUE(ProbeLock(dir, base));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("run")));

  {
    Locker agent(dir, base);
    ASSERT_EQ(agent.result(), "ok");
    auto held = ProbeLock(dir, base);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().is(ErrorKind::kLocked));
  }
  // The holder is gone: the probe takes the lock and drops it again, so an agent
  // starts after it.
  ASSERT_TRUE(ProbeLock(dir, base));
  Locker agent(dir, base);
  EXPECT_EQ(agent.result(), "ok");

  // What LockProcess refuses, the probe refuses with the same words.
  const std::string open_dir = tmp.file("open");
  std::filesystem::create_directory(open_dir);
  std::filesystem::permissions(open_dir, std::filesystem::perms::all);
  auto unsafe = ProbeLock(open_dir, base);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(),
            "unsafe locking directory (" + open_dir + "): writable by every user");
  const std::string fifo_dir = tmp.file("fifo");
  std::filesystem::create_directory(fifo_dir);
  ASSERT_EQ(::mkfifo((fifo_dir + "/" + base).c_str(), 0600), 0);
  auto fifo = ProbeLock(fifo_dir, base);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + fifo_dir + "/" + base + ": not a regular file");
}

TEST(LockProcess, ReportsOpenErrors) {
  qm::testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("taken").c_str(), 0755), 0);
  auto st = LockProcess(tmp.path().string(), "taken");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + tmp.file("taken") + ": Is a directory");
  EXPECT_FALSE(st.error().is(ErrorKind::kLocked));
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

struct Outcome {
  int exit_code = -1;  // 0: LockProcess returned, 1: fatal log
  std::string text;    // the returned error ("ok" on success) or what reached stderr
};

// Runs LockProcess in a child, so that a fatal log ends only the child.
Outcome LockInChild(const std::string& dir, const std::string& base) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    auto st = LockProcess(dir, base);
    const std::string msg = st ? "ok" : st.error().message();
    if (::write(2, msg.data(), msg.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(out[1]);
  Outcome o;
  o.text = ReadAll(out[0]);
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

// Another local user prepares the lock directory before the agent (running as root)
// first starts: they create it, open it to everyone, or plant a symbolic link or a
// FIFO at the lock file's name. The agent must neither lock nor create the file the
// link names, and must say what is wrong (an error of its own, never the one that
// means another instance holds the lock).
TEST(LockProcess, RefusesWhatOtherUsersCouldHavePlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kOther = 12345;
  const std::string base = "qm-redis-metrics_7";
  struct Case {
    const char* name;
    // Prepares `dir` (absent on entry) in `tmp`; `victim` is the file a link aims at.
    std::function<void(const std::string& dir, const std::string& victim)> plant;
    std::string want;  // with "<dir>" standing for the lock directory
  };
  auto link_to_victim = [base](const std::string& dir, const std::string& victim) {
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + base).c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"directory of another user with a link",
       [&](auto& dir, auto& victim) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         link_to_victim(dir, victim);
         ASSERT_EQ(::lchown(dir.c_str(), kOther, kOther), 0);
       },
       "unsafe locking directory (<dir>): owned by uid 12345, not by this user or root"},
      {"writable by every user",
       [](auto& dir, auto&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       "unsafe locking directory (<dir>): writable by every user"},
      {"writable by every user, sticky",
       [](auto& dir, auto&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
       },
       "unsafe locking directory (<dir>): writable by every user"},
      {"directory name is another user's link",
       [](auto& dir, auto& victim) {
         const std::string target = victim + ".d";
         ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
         ASSERT_EQ(::lchown(dir.c_str(), kOther, kOther), 0);
       },
       "unsafe locking directory (<dir>): a symbolic link owned by uid 12345"},
      {"directory name is root's link, in a directory only root can change",
       [](auto& dir, auto& victim) {
         const std::string target = victim + ".d";
         ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
       },
       "ok"},
      {"directory name is root's link, in a directory others can change",
       [](auto& dir, auto& victim) {
         const std::string target = victim + ".d";
         ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
         ASSERT_EQ(::chmod(std::filesystem::path(dir).parent_path().c_str(), 0777), 0);
       },
       "unsafe locking directory (<dir>): a symbolic link in a directory other users can "
       "change"},
      {"link at the lock file's name",
       [&](auto& dir, auto& victim) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         link_to_victim(dir, victim);
       },
       "open <dir>/" + base + ": is a symbolic link"},
      {"FIFO at the lock file's name",
       [&](auto& dir, auto&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         ASSERT_EQ(::mkfifo((dir + "/" + base).c_str(), 0600), 0);
       },
       "open <dir>/" + base + ": not a regular file"},
      {"a group may write",
       [](auto& dir, auto&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::testing::TempDir tmp;
    const std::string dir = tmp.file("quillmark");
    const std::string victim = tmp.file("nologin");
    c.plant(dir, victim);
    if (::testing::Test::HasFatalFailure()) return;
    const Outcome got = LockInChild(dir, base);
    std::string want = c.want;
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir);
    EXPECT_EQ(got.exit_code, 0) << "not returned: " << got.text;
    EXPECT_EQ(got.text, want);
    EXPECT_FALSE(std::filesystem::exists(victim)) << "the planted link was followed";
  }
}

// Another user owns a directory that holds the lock directory's name, and keeps
// swapping a link to a directory of root's (their victim) in and out of that name.
// Whatever the timing, the lock file must never be created in the victim.
TEST(LockProcess, NeverCreatesTheLockFileThroughASwappedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  constexpr uid_t kOther = 12345;
  const std::string base = "qm-redis-metrics_7";
  qm::testing::TempDir tmp;
  const std::string dir = tmp.file("quillmark");
  const std::string victim = tmp.file("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);

  // Their link is theirs from the moment it appears at the name.
  const std::string link = tmp.file("link");
  ASSERT_EQ(::chown(tmp.path().c_str(), kOther, kOther), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread attacker([&] {
    while (!stop.load()) {
      (void)::unlink(link.c_str());
      if (::symlink(victim.c_str(), link.c_str()) == 0 &&
          ::lchown(link.c_str(), kOther, kOther) == 0 && ::rename(link.c_str(), dir.c_str()) == 0) {
        (void)::unlink(dir.c_str());  // gone again before the agent looks twice
        ++swaps;
      } else {
        // The agent made the directory while the name was free: clear it away.
        (void)::unlink((dir + "/" + base).c_str());
        (void)::rmdir(dir.c_str());
      }
    }
  });
  int wrong = 0;
  constexpr int kTries = 1000;
  for (int i = 0; i < kTries; ++i) {
    (void)LockInChild(dir, base);
    if (::unlink((victim + "/" + base).c_str()) == 0) ++wrong;
  }
  stop.store(true);
  attacker.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(wrong, 0) << "lock files created in the victim in " << kTries << " tries";
}

// A lock file someone else created (and may hold locked) keeps the agent from
// starting: it is refused as such, not taken for another instance.
TEST(LockProcess, RefusesALockFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  qm::testing::TempDir tmp;
  const std::string dir = tmp.file("quillmark");
  const std::string file = dir + "/qm-redis-metrics_7";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::close(::open(file.c_str(), O_RDONLY | O_CREAT, 0444)), 0);
  ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
  const Outcome got = LockInChild(dir, "qm-redis-metrics_7");
  EXPECT_EQ(got.text, "open " + file + ": owned by uid 12345, not by this user or root");
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(LockInChild(dir, "qm-redis-metrics_7").text, "ok");
}

}  // namespace
}  // namespace qm::diag
