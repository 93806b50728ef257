#include "diag/prof.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/client.h"
#include "support/http_server.h"

namespace qm::diag {
namespace {

class ProfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = api::NewClient({.BaseURI = server_.url() + "/api", .Token = "token"});
  }
  testing::HttpServer server_;
  std::unique_ptr<api::Client> client_;
};

TEST_F(ProfTest, MalformedOptionsEndTheTaskWithTheirError) {
  struct Case {
    const char* opts;
    const char* error;
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"cpu/30x", "prof: bad duration in option 'cpu/30x': "},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"block/1s", "prof: bad profile type in option 'block/1s'"},
      {"heap/1m", "prof: bad profile type in option 'heap/1m'"},
  };
  for (const Case& c : cases) {
    Status s = Profile(*client_, 7, "qm-redis-metrics", c.opts);
    ASSERT_FALSE(s) << c.opts;
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// A CPU profile of each period reaches the service under the profile name "cpu",
// as gperftools wrote it (its header starts with the words 0 and 3).
TEST_F(ProfTest, CpuProfilesAreUploadedEachPeriod) {
  std::jthread task([this](std::stop_token stop) {
    EXPECT_TRUE(Profile(*client_, 7, "qm-redis-metrics", "cpu/200ms", stop));
  });
  for (int n = 1; n <= 2; ++n) {
    auto req = server_.WaitForRequest(n, std::chrono::seconds(30));
    ASSERT_TRUE(req) << "upload " << n;
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, "/api/v2/hosts/7/agents/qm-redis-metrics/profiles/cpu");
    // The body is one JSON string holding the Base64 text of the bytes; the
    // header's first 64-bit words 0 and 3 start "AAAAAAAAAAADAAAA".
    EXPECT_EQ(req->body.rfind("\"AAAAAAAAAAADAAAA", 0), 0u) << req->body.substr(0, 40);
  }
  task.request_stop();
}

// A stop request during the period ends the task with no upload.
TEST_F(ProfTest, StopDuringThePeriodEndsQuietly) {
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_TRUE(Profile(*client_, 7, "qm-redis-metrics", "cpu/1h", stop.get_token()));
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace qm::diag
