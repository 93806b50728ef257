#include "services/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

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

// A child started as a supervisor would: descriptors 3 and 4 are pipes that carry
// its standard output and error, already written and closed by the supervisor.
TEST(LogStdStreams, CopiesDescriptorsThreeAndFourIntoTheLog) {
  const auto r = testing::RunFunction(
      [] {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return 9;
        // Move the read ends out of the way first: they may sit on 3 or 4 already.
        const int o = ::fcntl(out[0], F_DUPFD, 10), e = ::fcntl(err[0], F_DUPFD, 10);
        if (::dup2(o, 3) != 3 || ::dup2(e, 4) != 4) return 9;
        if (::write(out[1], "hello\n", 6) != 6 || ::write(err[1], "oops\r\n", 6) != 6) return 9;
        ::close(out[1]);
        ::close(err[1]);
        std::vector<std::jthread> copiers = LogStdStreams();
        for (auto& c : copiers) c.join();  // each ends at the end of its stream
        return copiers.size() == 2 ? 0 : 7;
      },
      {.env = {"__QM_SUPERVISOR=streams:1"}});
  ASSERT_TRUE(r.Exited(0)) << r.exit_code << r.err;
  EXPECT_NE(r.err.find("[WARN] pid["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] (stdout)  hello\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] (stderr)  oops\n"), std::string::npos) << r.err;
}

TEST(LogStdStreams, StartsNothingWithoutTheStreamsValue) {
  SupervisorEnv env("1");
  EXPECT_TRUE(LogStdStreams().empty());
}

}  // namespace
}  // namespace qm::services
