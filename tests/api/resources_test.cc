// Every resource operation's request (method, path, query, body, content type) and
// the results it decodes, against a real local server.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/client.h"
#include "raw_server.h"
#include "support/http_server.h"

namespace qm::api {
namespace {

using qm::testing::HttpServer;
using qm::testing::RecordedRequest;
using qm::testing::ScriptedResponse;

// Checks the client in both directions: what a call puts on the wire and what its Outcome holds
// afterwards. The fixture gives each test its own server_ and a client_ pointed at it, and Line
// builds the newline-terminated JSON that request bodies are compared with. The table test makes
// one call per row and inspects the newest recorded request, while GET bodies are checked through
// a RawServer. The remaining tests script replies to look at decoded values and errors, or count
// requests to show that a call was refused before sending.
template <class T>
std::string Line(const T& v) {
  Json j = v;
  return j.dump() + "\n";
}

class ResourcesTest : public ::testing::Test {
 protected:
  // Must stay declared before client_: the client's initializer reads server_.url(), and
  // destruction in reverse order drops the client while the server still exists.
  HttpServer server_;
  // The base ends in "/api"; the client adds the version itself, so requests arrive under
  // "/api/v2".
  std::unique_ptr<Client> client_ = NewClient({.BaseURI = server_.url() + "/api", .Token = "t"});
};

TEST_F(ResourcesTest, EachOperationSendsItsRequest) {
  Event event;
  event.Type = "Agent Startup";
  event.Digest = 42;
  AgentStatus status;
  status.Pid = 5;
  Agent agent;
  agent.Agent = "redis";
  Command command;
  command.Id = 7;
  Query query;
  query.Id = 9;
  QuerySample sample;
  sample.Query = 18446744073709551615ull;
  HostMetrics metrics;
  metrics.Host = 12;
  // Inserted as b, a on purpose: the expected bodies list a first, because StringMap is written in
  // key order.
  StringMap config{{"b", "1"}, {"a", "2"}};
  StringReader log_text("line one\nline two\n");

  SampleFilter plain;
  plain.Hosts = {3, 4};
  // Copied before the changes below, so plain keeps its two hosts. Clearing them here shows that
  // an empty host list is still sent as "host=", whereas an unset limit is left out of the query.
  SampleFilter nested = plain;
  nested.Hosts.clear();
  nested.Limit = 10;
  nested.NestText = true;

  struct Case {
    std::string name;
    // Calls with different result types share one table because each result converts to Outcome.
    // Decoded values are therefore checked in ResultsAreDecoded instead.
    std::function<Outcome(Client&)> call;
    std::string method, path, query, body;
    // The default suits the rows that send JSON; rows without a body set it to empty, and the log
    // row to text/plain.
    std::string content_type = "application/json";
  };
  // An empty JSON object plus the newline that ends each JSON body. In GET rows it only documents
  // the body, since the loop below doesn't compare it.
  const std::string kEmpty = "{}\n";
  const Case cases[] = {
      {"Agents.List", [](Client& c) { return c.Agents.List(12); }, "GET", "/hosts/12/agents", "",
       ""},
      {"Agents.Put", [&](Client& c) { return c.Agents.Put(12, {agent}); }, "PUT",
       "/hosts/12/agents", "", "[" + Line(agent).substr(0, Line(agent).size() - 1) + "]\n"},
      {"Agents.CheckIn", [&](Client& c) { return c.Agents.CheckIn(12, "a", status); }, "POST",
       "/hosts/12/agents/a/checkin", "",
       R"({"pid":5,"version":"","started":0,"sha":"","ts":0,"tasks":null})"
       "\n"},
      {"Agents.ListCommands", [](Client& c) { return c.Agents.ListCommands(12, "redis"); }, "GET",
       "/hosts/12/agents/redis/commands", "", ""},
      {"Agents.UpdateCommand",
       [&](Client& c) { return c.Agents.UpdateCommand(12, "redis", command); }, "PUT",
       "/hosts/12/agents/redis/commands/7", "", Line(command)},
      {"Agents.SetConfig", [&](Client& c) { return c.Agents.SetConfig(12, "redis", config); },
       "PUT", "/hosts/12/agents/redis/config", "", "{\"a\":\"2\",\"b\":\"1\"}\n"},
      {"Agents.GetConfig", [](Client& c) { return c.Agents.GetConfig(12, "redis"); }, "GET",
       "/hosts/12/agents/redis/config", "", kEmpty},
      {"Agents.GetCurrentConfig", [](Client& c) { return c.Agents.GetCurrentConfig(12, "redis"); },
       "GET", "/hosts/12/agents/redis/config/current", "", kEmpty},
      {"Agents.ReportConfig", [&](Client& c) { return c.Agents.ReportConfig(12, "redis", config); },
       "PUT", "/hosts/12/agents/redis/config/current", "", "{\"a\":\"2\",\"b\":\"1\"}\n"},
      {"Agents.SendLog", [&](Client& c) { return c.Agents.SendLog(12, "redis", 99, log_text); },
       "POST", "/hosts/12/agents/redis/log", "id=99", "line one\nline two\n", "text/plain"},
      {"Agents.SendProfile",
       [](Client& c) {
         // Raw bytes travel as a Base64 JSON string: 01 02 ff splits into 0, 16, 11, 63, which is
         // "AQL/".
         return c.Agents.SendProfile(12, "redis", "cpu", std::string("\x01\x02\xff", 3));
       },
       "POST", "/hosts/12/agents/redis/profiles/cpu", "", "\"AQL/\"\n"},
      {"Hosts.List",
       [](Client& c) {
         // Later parameter sets override earlier ones, so type ends as b and not a. The number 5
         // becomes text, and the query is sorted by key, which puts limit before type.
         return c.Hosts.List({{{"type", "a"}}, {{"type", "b"}, {"limit", 5}}});
       },
       "GET", "/hosts", "limit=5&type=b", kEmpty},
      {"Hosts.Create", [](Client& c) { return c.Hosts.Create(Host{}); }, "POST", "/hosts", "",
       Line(Host{})},
      {"Hosts.GetConfig", [](Client& c) { return c.Hosts.GetConfig(12); }, "GET",
       "/hosts/12/config", "", ""},
      {"Hosts.GetCredentials", [](Client& c) { return c.Hosts.GetCredentials(12, "redis"); }, "GET",
       "/hosts/12/credentials", "type=redis", kEmpty},
      {"Hosts.SetCredentials",
       [](Client& c) {
         // The type goes into the query only; the body holds nothing but the credentials map.
         return c.Hosts.SetCredentials(12, "redis", {{"password", "p"}});
       },
       "PUT", "/hosts/12/credentials", "type=redis", "{\"password\":\"p\"}\n"},
      {"Hosts.ModifyProperties",
       [](Client& c) {
         // Json keeps insertion order, so name stays ahead of alias, unlike the sorted StringMap
         // bodies. The number 1 also stays a number.
         return c.Hosts.ModifyProperties(12, Json{{"name", "n"}, {"alias", 1}});
       },
       "PUT", "/hosts/12", "", "{\"name\":\"n\",\"alias\":1}\n"},
      {"Hosts.ReportVariables", [&](Client& c) { return c.Hosts.ReportVariables(12, config); },
       "PUT", "/hosts/12/variables", "", "{\"a\":\"2\",\"b\":\"1\"}\n"},
      {"Events.Create", [&](Client& c) { return c.Events.Create(event); }, "POST", "/events", "",
       Line(event)},
      {"Ping.Ping", [](Client& c) { return c.Ping.Ping(); }, "HEAD", "/ping", "", ""},
      {"Ping.AuthPing", [](Client& c) { return c.Ping.AuthPing(); }, "HEAD", "/ping", "auth=1", ""},
      {"Queries.Create", [&](Client& c) { return c.Queries.Create(query); }, "POST", "/queries", "",
       Line(query)},
      {"Queries.BulkCreate",
       [&](Client& c) {
         return c.Queries.BulkCreate({query, query});
       },
       "PUT", "/queries", "", Line(std::vector<Query>{query, query})},
      {"Queries.AddSamples", [&](Client& c) { return c.Queries.AddSamples({sample}); }, "POST",
       "/queries/samples", "", Line(std::vector<QuerySample>{sample})},
      {"Queries.ListSamples", [&](Client& c) { return c.Queries.ListSamples(plain); }, "GET",
       "/queries/samples", "from=0&host=3%2C4&query=0&until=0", ""},
      {"Queries.ListSamples nested", [&](Client& c) { return c.Queries.ListSamples(nested); },
       "GET", "/queries/samples", "from=0&host=&limit=10&nest=text&query=0&until=0", ""},
      {"Metrics.AddSeries", [&](Client& c) { return c.Metrics.AddSeries({metrics}); }, "POST",
       "/metrics/series", "", Line(std::vector<HostMetrics>{metrics})},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = c.call(*client_);
    EXPECT_TRUE(r.ok()) << r.error->message();
    // Exactly one more request per call: a retry or a call that sent nothing would fail here. It
    // is an ASSERT because back() below would otherwise read the wrong request, or none.
    ASSERT_EQ(server_.request_count(), ++n);
    RecordedRequest req = server_.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, "/api/v2" + c.path);
    EXPECT_EQ(req.query, c.query);
    if (c.method != "GET") {  // GET bodies: see GetsThatCarryAnEmptyJsonObject
      EXPECT_EQ(req.body, c.body);
    }
    EXPECT_EQ(req.Header("Content-Type"), c.content_type);
    // Only the log upload is compressed. Its expected body is the plain text, so the comparison
    // above relies on the recorder handing back the unpacked bytes.
    EXPECT_EQ(req.Header("Content-Encoding"), c.content_type == "text/plain" ? "gzip" : "");
  }
}

// The recording server does not read the bodies of GET requests; a bare socket shows
// the whole request instead.
TEST(ResourcesGetBody, GetsThatCarryAnEmptyJsonObject) {
  // Hosts.List with no parameter sets must also leave out the "?", which the full request line
  // checks.
  const std::pair<std::function<Outcome(Client&)>, std::string> cases[] = {
      {[](Client& c) { return c.Agents.GetConfig(12, "redis"); },
       "GET /api/v2/hosts/12/agents/redis/config HTTP/1.1\r\n"},
      {[](Client& c) { return c.Agents.GetCurrentConfig(12, "redis"); },
       "GET /api/v2/hosts/12/agents/redis/config/current HTTP/1.1\r\n"},
      {[](Client& c) { return c.Hosts.List({}); }, "GET /api/v2/hosts HTTP/1.1\r\n"},
      {[](Client& c) { return c.Hosts.GetCredentials(12, "redis"); },
       "GET /api/v2/hosts/12/credentials?type=redis HTTP/1.1\r\n"},
  };
  for (const auto& [call, request_line] : cases) {
    SCOPED_TRACE(request_line);
    // A new server for each call, with a fixed reply. Content-Length 13 counts the twelve
    // characters of the object and its newline, so it must change together with the body.
    testing::RawServer server(
        "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n{\"user\":\"u\"}\n",
        /*read_body=*/true);
    auto client = NewClient({.BaseURI = server.url() + "/api", .Token = "t"});
    Outcome r = call(*client);
    EXPECT_TRUE(r.ok()) << r.error->message();
    const std::string& req = server.request();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(req.rfind(request_line, 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    // Three bytes: the two braces and the newline.
    EXPECT_NE(req.find("\r\nContent-Length: 3\r\n"), std::string::npos) << req;
    // Includes the blank line that ends the headers, so the body must be exactly this, with
    // nothing before or after it.
    EXPECT_TRUE(req.ends_with("\r\n\r\n{}\n")) << req;
  }
}

TEST_F(ResourcesTest, ResultsAreDecoded) {
  // Picks the reply by path. List replies wrap their items in "data", while single objects and
  // maps come bare; the final return serves the credentials call.
  server_.SetHandler([](const RecordedRequest& req) {
    if (req.path.ends_with("/agents")) {
      return ScriptedResponse{.body =
                                  R"({"data":[{"agent":"redis","running":true},{"agent":"x"}]})"};
    }
    if (req.path.ends_with("/commands")) {
      // An error status with a usable body, to check that decoding doesn't depend on success.
      return ScriptedResponse{.status = 500, .body = R"({"data":[{"id":3,"command":"c"}]})"};
    }
    if (req.path == "/api/v2/hosts") {
      // 201 must count as success here, and the "unknown" member must not disturb the others.
      return ScriptedResponse{.status = 201, .body = R"({"id":77,"name":"h","unknown":1})"};
    }
    return ScriptedResponse{.body = R"({"user":"u","pass":"p"})"};
  });

  auto agents = client_->Agents.List(12);
  ASSERT_TRUE(agents.ok());
  ASSERT_EQ(agents.value.size(), 2u);
  EXPECT_EQ(agents.value[0].Agent, "redis");
  EXPECT_TRUE(agents.value[0].Running);

  // A failed call still returns what its error response held.
  auto commands = client_->Agents.ListCommands(12, "redis");
  ASSERT_FALSE(commands.ok());
  ASSERT_EQ(commands.value.size(), 1u);
  EXPECT_EQ(commands.value[0].Id, 3u);

  auto created = client_->Hosts.Create(Host{});
  ASSERT_TRUE(created.ok());
  // The sent Host was a default one, so the id and name can only come from the reply.
  EXPECT_EQ(created.value.ID, 77u);
  EXPECT_EQ(created.value.Name, "h");

  auto creds = client_->Hosts.GetCredentials(12, "redis");
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds.value, (StringMap{{"pass", "p"}, {"user", "u"}}));
}

TEST_F(ResourcesTest, EmptyHostTypeSendsNothing) {
  auto get = client_->Hosts.GetCredentials(12, "");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(*get.error, ErrEmptyHostType());
  EXPECT_EQ(get.error->message(), "empty host type");
  // Nothing was sent, so there is no response to attach, in contrast to a call that the server
  // answered with an error.
  EXPECT_FALSE(get.response);
  EXPECT_TRUE(get.value.empty());
  Outcome set = client_->Hosts.SetCredentials(12, "", {{"a", "b"}});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(*set.error, ErrEmptyHostType());
  // Covers both calls above: neither the read nor the write reached the server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ResourcesTest, PingAcceptsOnly200) {
  // 204 and 202 are success codes in HTTP, yet a ping must report them as errors, with the code
  // and its reason phrase in the message.
  const std::pair<int, std::string> cases[] = {
      {200, ""},
      {204, "HTTP Status Code: 204 No Content"},
      {202, "HTTP Status Code: 202 Accepted"},
      {503, "HTTP Status Code: 503 Service Unavailable"},
  };
  for (const auto& [status, error] : cases) {
    SCOPED_TRACE(status);
    server_.SetResponse({.status = status});
    // Both pings run while the list is built, before the loop body starts, so each sees the status
    // set just above.
    for (Outcome r : {client_->Ping.Ping(), client_->Ping.AuthPing()}) {
      // A successful call maps to an empty string, so one comparison checks both the verdict and
      // the message.
      EXPECT_EQ(r.ok() ? "" : r.error->message(), error);
      // The response stays available even when the status was turned into an error.
      ASSERT_TRUE(r.response);
    }
  }
}

}  // namespace
}  // namespace qm::api
