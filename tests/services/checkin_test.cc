/*
 * Tests when check-ins are sent and what they and the start-up event contain. The schedule test
 * drives SendLoop with made-up ticks and records the sends, so it needs neither a real clock nor a
 * server. The others send through a real client to a local HTTP server and then examine the
 * recorded request.
 */
#include "services/checkin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "support/http_server.h"
#include "support/ticks.h"
#include "telemetry/ts.h"

namespace qm::services {
namespace {

using Time = std::chrono::system_clock::time_point;

// Host 0x123456789ABCDEF0 chooses, for the minutes starting at 12:00, 12:01,
// 12:02 and 12:03 UTC on 2026-12-15, the seconds :21, :01, :59 and :11 (computed
// outside this code base from the MD5 rule).
constexpr uint64_t kHost = 0x123456789ABCDEF0;
constexpr uint32_t k1200 = 1'797'336'000;

struct ScheduleCase {
  std::string name;
  std::vector<uint32_t> ticks;  // seconds after 12:00:00
  std::vector<uint32_t> sends;  // ticks that must send
};

// The end is excluded: Range(330, 420) yields 330 to 419.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t s = from; s < to; ++s) out.push_back(s);
  return out;
}

TEST(SendLoop, SendsOnceAMinuteAtTheHostsSecond) {
  // Ticks stop after 12:00:08 and resume at 12:05:30. That late tick sends at once, and the next
  // send is at 418, which is 12:06:58, the host's second in the following minute.
  std::vector<uint32_t> gap = {7, 8};
  for (uint32_t s : Range(330, 420)) gap.push_back(s);
  const std::vector<ScheduleCase> cases = {
      {"first tick sends, then the chosen second of each next minute",
       Range(7, 240),
       {7, 61, 179, 191}},
      {"on a minute boundary the current minute's second comes next",
       Range(0, 240),
       {0, 21, 61, 179, 191}},
      {"after missed minutes the first late tick sends", gap, {7, 330, 418}},
  };
  for (const auto& c : cases) {
    // With no buffer, a tick is handed over only when the loop is there to receive it, so none is
    // lost or piles up.
    TickChan tick(0);
    std::vector<uint32_t> sent;  // read only after the loop has ended
    std::jthread loop([&](std::stop_token stop) {
      internal::SendLoop(stop, kHost, tick, [&](uint64_t host, telemetry::Ts now) {
        EXPECT_EQ(host, kHost);
        sent.push_back(now - k1200);
      });
    });
    for (uint32_t s : c.ticks) {
      ASSERT_TRUE(testing::OfferTick(tick, telemetry::Ts(k1200 + s).Time()));
    }
    // Closing the channel is what ends the loop, as no stop is requested before the join; the join
    // in turn makes it sound to read the recorded sends.
    tick.Close();
    loop.join();
    EXPECT_EQ(sent, c.sends) << c.name;
  }
}

// Each test gets its own server and client, so request numbers start at 1 in each. The server is
// declared first because the client is built from its address, and it is destroyed after the
// client.
class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = api::NewClient({.BaseURI = server_.url() + "/api", .Token = "secret-token"});
  }
  testing::HttpServer server_;
  std::unique_ptr<api::Client> client_;
};

TEST_F(CheckinTest, SendPostsTheTableWithTheAgentsIdentity) {
  // Taken before the sender exists, as the lower bound in the chain before <= started <= ts
  // checked below.
  uint32_t before = telemetry::Now();
  const CheckinSender sender(*client_, "qm-redis-metrics", "1.6.702", "go1.21.5 4f2a9c1");
  Update("getStatus", "Started", "");
  Update("getStatus", "OK", "");
  Update("sendEvents", "Started", "");
  Update("sendEvents", "Exited", "");
  sender.Send(12);

  auto req = server_.WaitForRequest(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->path, "/api/v2/hosts/12/agents/qm-redis-metrics/checkin");
  EXPECT_EQ(req->Header("Authorization"), "Bearer secret-token");
  std::cout << "check-in body: " << req->body;
  api::Json body = api::Json::parse(req->body);
  EXPECT_EQ(body.at("pid"), static_cast<int64_t>(::getpid()));
  EXPECT_EQ(body.at("version"), "1.6.702");
  EXPECT_EQ(body.at("sha"), "4f2a9c1");
  EXPECT_GE(body.at("started").get<uint32_t>(), before);
  EXPECT_GE(body.at("ts").get<uint32_t>(), body.at("started").get<uint32_t>());
  // The table may also hold tasks reported by other tests in this process, so only the two names
  // are looked up, not the number of tasks. A missing name reads as an empty string and fails the
  // comparison.
  std::map<std::string, std::string> statuses;
  for (const auto& t : body.at("tasks")) statuses[t.at("name")] = t.at("status");
  EXPECT_EQ(statuses["getStatus"], "OK");
  EXPECT_EQ(statuses["sendEvents"], "ExitedOK");
}

TEST_F(CheckinTest, ShaIsTheLastWordOfTheBuildText) {
  // The sha is what follows the last blank, and is empty when there is no blank or it is the first
  // character: "a b c" gives "c", a lone word gives nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"go1.21.5 4f2a9c1", "4f2a9c1"},
      {"a b c", "c"},
      {"4f2a9c1", ""},
      {" 4f2a9c1", ""},  // the only blank is the first character
      {"trailing ", ""},
      {"", ""},
  };
  // Requests are numbered from 1 over the whole test, so each case waits for its own rather than
  // reading an earlier one.
  size_t n = 0;
  for (const auto& [build, sha] : cases) {
    CheckinSender(*client_, "a", "1", build).Send(1);
    auto req = server_.WaitForRequest(++n);
    ASSERT_TRUE(req);
    EXPECT_EQ(api::Json::parse(req->body).at("sha"), sha) << "build text: " << build;
  }
}

TEST_F(CheckinTest, StartupEvent) {
  uint32_t before = telemetry::Now();
  ASSERT_TRUE(SendStartupEvent(*client_, 12, "qm-redis-metrics", "1.6.702").has_value());
  auto req = server_.WaitForRequest(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->path, "/api/v2/events");
  std::cout << "start-up event: " << req->body;
  api::Json e = api::Json::parse(req->body);
  EXPECT_GE(e.at("start").get<uint32_t>(), before);
  // 32 is the length of a UUID's hex digits without the four hyphens.
  EXPECT_EQ(e.at("uuid").get<std::string>().size(), 32u);
  EXPECT_EQ(e.at("host"), 12);
  EXPECT_EQ(e.at("type"), "Agent Startup");
  EXPECT_EQ(e.at("level"), "info");
  EXPECT_EQ(e.at("message"), "qm-redis-metrics starting version 1.6.702");

  server_.SetResponse({.status = 503, .body = "{}"});
  auto st = SendStartupEvent(*client_, 12, "qm-redis-metrics", "1.6.702");
  ASSERT_FALSE(st.has_value());
  // Searching backwards from position 0 makes this a prefix test; the rest of the message is left
  // open.
  EXPECT_EQ(st.error().message().rfind("HTTP Status Code: 503", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace qm::services
