#include "services/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/fd_read.h"

namespace qm::services {
namespace {

// Sets or unsets the supervisor variable for one scope.
class SupervisorEnv {
 public:
  explicit SupervisorEnv(std::optional<std::string> value) {
    const char* old = std::getenv("__QM_SUPERVISOR");
    if (old != nullptr) old_ = old;
    Set(value);
  }
  ~SupervisorEnv() { Set(old_); }

 private:
  static void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv("__QM_SUPERVISOR", v->c_str(), 1);
    } else {
      ::unsetenv("__QM_SUPERVISOR");
    }
  }
  std::optional<std::string> old_;
};

TEST(IsSupervisorChild, AnyNonEmptyValue) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"1", true}, {"streams:1", true}, {"streams:0", true}};
  for (const auto& [value, want] : cases) {
    SupervisorEnv env(value);
    EXPECT_EQ(IsSupervisorChild(), want) << value.value_or("<unset>");
  }
}

using qm::testing::ReadUntil;

// A child started as a supervisor would: descriptors 3 and 4 are pipes from us.
TEST(LogStdStreams, CopiesDescriptorsThreeAndFourIntoTheLog) {
  int out[2], err[2], log[2], hold[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ASSERT_EQ(::pipe(log), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Move the read ends out of the way first: they may sit on 3 or 4 already.
    int o = ::fcntl(out[0], F_DUPFD, 10), e = ::fcntl(err[0], F_DUPFD, 10);
    ::dup2(o, 3);
    ::dup2(e, 4);
    ::dup2(log[1], 2);
    ::close(hold[1]);
    ::setenv("__QM_SUPERVISOR", "streams:1", 1);
    LogStdStreams();
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(out[0]);
  ::close(err[0]);
  ::close(log[1]);
  ::close(hold[0]);
  ASSERT_EQ(::write(out[1], "hello\n", 6), 6);
  ASSERT_EQ(::write(err[1], "oops\r\n", 6), 6);
  ::close(out[1]);
  ::close(err[1]);

  const std::string pid_part = "[WARN] pid[" + std::to_string(pid) + "] ";
  const std::string want_out = pid_part + "(stdout)  hello\n";
  const std::string want_err = pid_part + "(stderr)  oops\n";
  std::string text = ReadUntil(log[0], [&](const std::string& s) {
    return s.find(want_out) != std::string::npos && s.find(want_err) != std::string::npos;
  });
  ::close(hold[1]);
  ::close(log[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_NE(text.find(want_out), std::string::npos) << text;
  EXPECT_NE(text.find(want_err), std::string::npos) << text;
}

}  // namespace
}  // namespace qm::services
