// Each resource operation's answer limit, against a real local server: an answer
// at the limit is decoded, one byte or one value more fails that request alone,
// naming the operation and the limit; answers nobody decodes are never limited.
#include "api/answer_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/client.h"
#include "support/http_server.h"

namespace qm::api {
namespace {

using qm::testing::HttpServer;
using qm::testing::ScriptedResponse;

// A JSON object of `bytes` bytes, padded with blanks, that every decoder accepts.
std::string PaddedObject(std::size_t bytes) {
  std::string j = "{}";
  j.resize(bytes, ' ');
  return j;
}

// A JSON value of `values` values in all: an object holding an array of
// `values - 2` zeros, which every decoder passes over as one wrong member.
std::string ObjectOfValues(std::size_t values) {
  std::string j = R"({"n":[)";
  for (std::size_t i = 2; i < values; ++i) j += i == 2 ? "0" : ",0";
  return j + "]}";
}

class AnswerLimitsTest : public ::testing::Test {
 protected:
  HttpServer server_;
  std::unique_ptr<Client> client_ = NewClient({.BaseURI = server_.url() + "/api", .Token = "t"});
};

TEST_F(AnswerLimitsTest, EachDecodingOperationHasItsOwn) {
  struct Op {
    OperationLimit limit;
    std::function<Outcome(Client&)> call;
  };
  const Op ops[] = {
      {limits::kListAgents, [](Client& c) -> Outcome { return c.Agents.List(1); }},
      {limits::Map("put agents"), [](Client& c) -> Outcome { return c.Agents.Put(1, {}); }},
      {limits::kListCommands,
       [](Client& c) -> Outcome { return c.Agents.ListCommands(1, "redis"); }},
      {limits::Map("set agent config"),
       [](Client& c) -> Outcome { return c.Agents.SetConfig(1, "redis", {}); }},
      {limits::Map("get agent config"),
       [](Client& c) -> Outcome { return c.Agents.GetConfig(1, "redis"); }},
      {limits::Map("get current agent config"),
       [](Client& c) -> Outcome { return c.Agents.GetCurrentConfig(1, "redis"); }},
      {limits::kListHosts, [](Client& c) -> Outcome { return c.Hosts.List({}); }},
      {limits::kCreateHost, [](Client& c) -> Outcome { return c.Hosts.Create(Host{}); }},
      {limits::Map("get host config"), [](Client& c) -> Outcome { return c.Hosts.GetConfig(1); }},
      {limits::Map("get credentials"),
       [](Client& c) -> Outcome { return c.Hosts.GetCredentials(1, "redis"); }},
      {limits::kListSamples, [](Client& c) -> Outcome { return c.Queries.ListSamples({}); }},
  };
  for (const Op& op : ops) {
    const OperationLimit& limit = op.limit;
    SCOPED_TRACE(std::string(limit.operation));
    struct Row {
      const char* what;
      std::string body;
      std::string error;  // the end of the error text; "" when the answer is accepted
    };
    const Row rows[] = {
        {"under the byte limit", PaddedObject(64), ""},
        {"at the byte limit", PaddedObject(limit.max_bytes), ""},
        {"one byte over", PaddedObject(limit.max_bytes + 1),
         fmt::format(": response body exceeds {} bytes, the limit of {}", limit.max_bytes,
                     limit.operation)},
        {"at the value limit", ObjectOfValues(limit.json.max_values), ""},
        {"one value more", ObjectOfValues(limit.json.max_values + 1),
         fmt::format(": JSON answer holds more than {} values, the limit of {}",
                     limit.json.max_values, limit.operation)},
        {"at the depth limit",
         std::string(limit.json.max_depth, '[') + std::string(limit.json.max_depth, ']'), ""},
        {"one level deeper",
         std::string(limit.json.max_depth + 1, '[') + std::string(limit.json.max_depth + 1, ']'),
         fmt::format(": JSON answer nested deeper than {} levels, the limit of {}",
                     limit.json.max_depth, limit.operation)},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      ASSERT_LE(row.body.size(), limit.max_bytes + 1);
      server_.SetResponse({.body = row.body});
      const Outcome r = op.call(*client_);
      ASSERT_TRUE(r.response);
      if (row.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error->message();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error->message().ends_with(row.error)) << r.error->message();
      }
    }
  }
}

// A request that decodes nothing reads the answer to its end and keeps none of
// it: a large 2xx answer is a success (the service did create the event).
TEST_F(AnswerLimitsTest, AnswersNobodyDecodesAreNeverLimited) {
  const std::function<Outcome(Client&)> calls[] = {
      [](Client& c) { return c.Events.Create(Event{}); },
      [](Client& c) { return c.Agents.CheckIn(1, "redis", AgentStatus{}); },
      [](Client& c) {
        return c.Agents.ReportConfig(1, "redis", {{"a", "b"}});
      },
      [](Client& c) {
        return c.Hosts.ReportVariables(1, {{"a", "b"}});
      },
      [](Client& c) { return c.Queries.AddSamples({QuerySample{}}); },
  };
  const std::string big = PaddedObject(6 * kMiB);
  server_.SetResponse({.status = 201, .body = big});
  for (const auto& call : calls) {
    const Outcome r = call(*client_);
    EXPECT_TRUE(r.ok()) << r.error->message();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode, 201);
    EXPECT_TRUE(r.response->Body.empty());
  }
  // The status still decides.
  server_.SetResponse({.status = 500, .body = big});
  const Outcome failed = client_->Events.Create(Event{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->message(), "HTTP Status Code: 500 Internal Server Error");
}

}  // namespace
}  // namespace qm::api
