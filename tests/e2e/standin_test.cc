// The stand-ins as the tests and the demo use them: the API stand-in answers every
// request the agent makes, the way the agent's own API client sends them, and
// reports each with its decoded body; the aggregator stand-in takes its address the
// ways README shows and prints what reaches it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/client.h"
#include "e2e/process.h"
#include "e2e/standin_api.h"
#include "support/temp_dir.h"

namespace qm::e2e {
namespace {

TEST(StandinApi, AnswersTheAgentsRequestsAndReportsThem) {
  StandinApi standin({.credentials = {{"host", "127.0.0.1"}, {"port", "6390"}, {"pass", "pw"}},
                      .agentConfig = {{"log-level", "6"}},
                      .token = "tok"});
  auto client = api::NewClient({.BaseURI = standin.uri(), .Token = "tok"});

  auto creds = client->Hosts.GetCredentials(7, "redis");
  ASSERT_TRUE(creds.ok()) << creds.error->message();
  EXPECT_EQ(creds.value, (api::StringMap{{"host", "127.0.0.1"}, {"port", "6390"}, {"pass", "pw"}}));
  auto config = client->Agents.GetConfig(7, "qm-redis-metrics");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value, (api::StringMap{{"log-level", "6"}}));

  api::Event event;
  event.Type = "Agent Startup";
  event.Host = 7;
  // A braced list is evaluated left to right, so the uploads go out in the order written. The
  // indexes into `seen` below rest on this: 0 and 1 are the two fetches, 2 to 7 the uploads.
  const api::Outcome uploads[] = {
      client->Agents.ReportConfig(7, "qm-redis-metrics", {{"host-id", "7"}}),
      client->Agents.CheckIn(7, "qm-redis-metrics", api::AgentStatus{}),
      client->Events.Create(event),
      client->Hosts.ReportVariables(7, {{"maxmemory", "0"}}),
      client->Queries.AddSamples({api::QuerySample{}}),
      client->Agents.SendProfile(7, "qm-redis-metrics", "cpu", std::string("\0\x01", 2)),
  };
  for (const api::Outcome& r : uploads) EXPECT_TRUE(r.ok()) << r.error->message();

  // The report is read from another process's output and may lag behind the HTTP answer. Waiting
  // for the last request sent, the profile, comes before the count so that the earlier ones have
  // been reported too.
  auto last = standin.WaitFor("POST", "/profiles/cpu");
  ASSERT_TRUE(last);
  // Bodies that are not JSON are compared in base64: the bytes 00 01 become "AAE=". The explicit
  // length 2 above keeps the leading NUL, which would otherwise end the string.
  EXPECT_EQ((*last)["body"], "AAE=");
  const std::vector<Json> seen = standin.Requests();
  // Two fetches and six uploads. A different count ends the test here, before the indexes below
  // could run past the end.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0]["path"], "/api/v2/hosts/7/credentials");
  EXPECT_EQ(seen[0]["query"], "type=redis");
  EXPECT_EQ(seen[2]["body"], (Json{{"host-id", "7"}}));
  EXPECT_EQ(seen[4]["body"]["type"], "Agent Startup");
  EXPECT_EQ(seen[5]["body"], (Json{{"maxmemory", "0"}}));
  for (const Json& r : seen) EXPECT_EQ(r["status"], 200) << r.dump();

  // Another bearer is refused, and the report never shows the token.
  auto stranger = api::NewClient({.BaseURI = standin.uri(), .Token = "other"});
  EXPECT_FALSE(stranger->Hosts.GetCredentials(7, "redis").ok());
  // The default of 0 keeps a request without a status from matching.
  auto refused = standin.WaitFor([](const Json& r) { return r.value("status", 0) == 401; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->dump().find("tok"), std::string::npos);
}

// With -tls it speaks HTTPS under a throw-away authority whose certificate it
// leaves in the directory, and serves the same routes.
TEST(StandinApi, ServesHttpsUnderItsOwnAuthority) {
  testing::TempDir dir;
  StandinApi standin({.credentials = {{"host", "127.0.0.1"}, {"port", "6390"}},
                      .token = "tok",
                      .tlsDir = dir.path().string()});
  ASSERT_TRUE(standin.uri().starts_with("https://127.0.0.1:")) << standin.uri();
  auto client = api::NewClient(
      {.BaseURI = standin.uri(), .Token = "tok", .CaFile = (dir.path() / "ca.pem").string()});

  auto creds = client->Hosts.GetCredentials(7, "redis");
  ASSERT_TRUE(creds.ok()) << creds.error->message();
  EXPECT_EQ(creds.value, (api::StringMap{{"host", "127.0.0.1"}, {"port", "6390"}}));
  // The suffix matches although the request had a query, since the report keeps "query" apart from
  // "path".
  EXPECT_TRUE(standin.WaitFor("GET", "/credentials"));
}

TEST(StandinApi, WithoutCredentialsTheCredentialRequestIsNotFound) {
  // Empty options pass neither -cred nor -token, so the bearer "any" is not refused and the answer
  // is 404 rather than 401.
  StandinApi standin({});
  auto creds =
      api::NewClient({.BaseURI = standin.uri(), .Token = "any"})->Hosts.GetCredentials(7, "redis");
  ASSERT_FALSE(creds.ok());
  EXPECT_EQ(creds.error->message(), "HTTP Status Code: 404 Not Found");
}

// Sends one datagram to 127.0.0.1. A failed ASSERT leaves only this function, and the caller
// carries on. The descriptor is closed before the result is checked, so a failed send does not
// leak it.
void SendUdp(int port, std::string_view datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
  // This shows only that the kernel took the whole datagram; that it arrived is for the caller to
  // check in the receiver's output.
  ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size()));
}

TEST(AggrSink, TakesTheAddressAloneOrAfterListenAndPrintsWhatArrives) {
  // Both forms use port 0, so the test needs no fixed port and reads the chosen one from standard
  // error.
  const std::vector<std::string> forms[] = {{"127.0.0.1:0"},
                                            {"-listen", "127.0.0.1:0", "-count", "2"}};
  for (const std::vector<std::string>& args : forms) {
    SCOPED_TRACE(args.front());
    Process sink(Built("qm-aggr-sink"), args, {.name = "qm-aggr-sink"});
    constexpr std::string_view kListening = "qm-aggr-sink: listening on 127.0.0.1:";
    auto listening = sink.WaitForText(Stream::kErr, kListening);
    ASSERT_TRUE(listening);
    const int port = std::stoi(listening->substr(kListening.size()));
    // One datagram carries two metrics, one per line. The first names host 42; the second has no
    // leading number and is expected to print with 0 in its place.
    SendUdp(port, "42 redis.status.connected_clients 7 g\nredis.status.uptime 12.5 d\n");
    EXPECT_TRUE(sink.WaitForText(Stream::kOut, "42 redis.status.connected_clients 7 g "));
    // The expected text ends in a space: the type must be complete, while whatever follows it on
    // the line is left open.
    EXPECT_TRUE(sink.WaitForText(Stream::kOut, "0 redis.status.uptime 12.5 d "));
  }
}

TEST(AggrSink, RefusesAnAddressWithoutPort) {
  Process sink(Built("qm-aggr-sink"), {"127.0.0.1"}, {.name = "qm-aggr-sink"});
  // The process has to end by itself here, as no signal is sent. The status is asserted before it
  // is dereferenced.
  auto status = sink.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  // The message is looked for after the exit, so it relies on the captured output staying readable
  // once the process has ended.
  EXPECT_TRUE(
      sink.WaitForText(Stream::kErr, "qm-aggr-sink: address 127.0.0.1: missing port in address"));
}

}  // namespace
}  // namespace qm::e2e
