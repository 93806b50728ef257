// The Redis bootstrap against a real redis-server and a local stand-in for the
// service API, with the pauses recorded instead of slept.
#include "collect/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "log/log.h"
#include "net/variations.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "services/eventreporter.h"
#include "support/http_server.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qm::collect {
namespace {

using namespace std::chrono_literals;
using qm::testing::HttpServer;
using qm::testing::RecordedRequest;
using qm::testing::RedisServer;
using qm::testing::ScriptedResponse;
using Pauses = std::vector<std::chrono::nanoseconds>;

constexpr std::uint64_t kHostID = 7;
constexpr char kCredentialsPath[] = "/api/v2/hosts/7/credentials";
constexpr char kNoCredentials[] = "Did not find any credentials for connecting to the database.";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// What the server itself answers to AUTH with these arguments.
std::string ServerAuthError(const RedisServer& server, std::vector<std::string> args) {
  auto c = redis::Dial("tcp", server.address());
  EXPECT_TRUE(c);
  if (!c) return "";
  const redis::Response r =
      args.size() == 1 ? (*c)->Do("AUTH", args[0]) : (*c)->Do("AUTH", args[0], args[1]);
  EXPECT_TRUE(r.err);
  return r.err ? r.err->message() : "";
}

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = log::CurrentLevel();
    log::SetLevel(log::kDebug);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    (void)Log();
    log::SetLevel(level_);
  }

  // The API answers the credential request with `creds` from the `n`-th request on
  // (1-based) and with 500 before; event posts are accepted.
  void ServeCredentials(net::Endpoint creds, int from_request = 1) {
    api_.SetHandler([this, creds, from_request](const RecordedRequest& r) {
      if (r.path != kCredentialsPath) return ScriptedResponse{.status = 200, .body = "{}"};
      if (++credential_requests_ < from_request) {
        return ScriptedResponse{.status = 500, .body = R"({"error":"down"})"};
      }
      return ScriptedResponse{.status = 200, .body = nlohmann::json(creds).dump()};
    });
  }

  // Records every pause; `go_on(index)` says whether to continue after it.
  BootstrapOptions Options(std::function<bool(std::size_t)> go_on) {
    BootstrapOptions o;
    o.HostID = kHostID;
    o.Api = client_.get();
    o.Events = &events_;
    o.Sleep = [this, go_on = std::move(go_on)](std::chrono::nanoseconds pause, std::stop_token) {
      std::lock_guard lock(mu_);
      pauses_.push_back(pause);
      statuses_.push_back(services::TaskStatus("connectToDB").value_or(api::AgentTaskStatus{}));
      return go_on(pauses_.size() - 1);
    };
    return o;
  }

  static std::function<bool(std::size_t)> StopAt(std::size_t n) {
    return [n](std::size_t i) { return i + 1 < n; };
  }

  // The captured log; capturing ends at the first call.
  const std::string& Log() {
    if (!log_) log_ = ::testing::internal::GetCapturedStderr();
    return *log_;
  }

  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    api::Event e;
    while (events_.TryRecv(e) == RecvStatus::kOk) out.push_back(e);
    return out;
  }

  HttpServer api_;
  std::unique_ptr<api::Client> client_ =
      api::NewClient({.BaseURI = api_.url() + "/api", .Token = "token"});
  Chan<api::Event> events_{20};
  std::atomic<int> credential_requests_{0};
  std::mutex mu_;
  Pauses pauses_;
  std::vector<api::AgentTaskStatus> statuses_;  // the task's status at each pause
  int level_ = log::kInfo;
  std::optional<std::string> log_;
};

TEST_F(BootstrapTest, AVariationWorksWhenTheStoredHostDoesNot) {
  RedisServer server({.password = "s3cret-pw"});
  const std::string port = std::to_string(server.port());
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string stored_host;
    std::size_t failures;
  };
  // "[::]" refuses a server bound to 127.0.0.1, so "localhost" is tried next. This
  // kernel takes "0.0.0.0" for a loopback address, so that one works as stored.
  const Case cases[] = {{"[::]", 1}, {"0.0.0.0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_host);
    ServeCredentials({{"host", c.stored_host}, {"port", port}, {"pass", "s3cret-pw"}});
    BootstrapOptions options = Options([](std::size_t) {
      ADD_FAILURE() << "paused";
      return false;
    });
    options.Binding = "127.0.0.1:" + port;
    std::shared_ptr<redis::Pool> pool = connectToDB(options);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->Get()->Do("PING").reply, redis::Reply::Pong());
    EXPECT_TRUE(Events().empty());
    const auto status = services::TaskStatus("connectToDB");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Status, "OK");
    EXPECT_EQ(status->Event, "");

    const std::string log = Log();
    EXPECT_EQ(Count(log, "connection to "), c.failures) << log;
    EXPECT_EQ(Count(log, "] will try variations to find usable connection parameters\n"),
              c.failures);
    if (c.failures > 0) {
      EXPECT_EQ(Count(log, "[INFO] pid[" + pid + "] connection to [::]:" + port +
                               " failed with Error: dial tcp [::]:" + port +
                               ": connect: connection refused\n"),
                1u)
          << log;
    }
    // The debug line shows the parameters with the password masked, and the password
    // appears nowhere.
    EXPECT_EQ(Count(log, "[DEBUG] pid[" + pid + "] credentials for Redis: Endpoint{" +
                             "\"host\":\"" + c.stored_host + "\", \"pass\":\"********\", " +
                             "\"port\":\"" + port + "\"}\n"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "s3cret-pw"), 0u);
    log_.reset();
    ::testing::internal::CaptureStderr();
  }
}

std::chrono::nanoseconds Total(const Pauses& pauses) {
  std::chrono::nanoseconds sum{0};
  for (const auto p : pauses) sum += p;
  return sum;
}

// Full cycles (a credential fetch, every endpoint, a log line and an event each) keep
// their growing pauses; between them the first endpoint is dialled again quietly at
// most 5 s apart.
TEST_F(BootstrapTest, WrongPasswordRaisesTheServerTextAtTheCycleRateAndProbesBetween) {
  RedisServer server({.password = "right"});
  const std::string want = ServerAuthError(server, {"wrong-pw"});
  ServeCredentials(
      {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"pass", "wrong-pw"}});

  // The real event reporter posts the events to the local API.
  services::ApiEventClient sender(*client_);
  services::EventReporter events(sender, 1h);
  TickChan ticker;
  std::jthread reporter([&](std::stop_token stop) { events.Run(stop, events_, ticker); });

  // Cycles at 0, 2, 6, 14, 30, 60, 120 and 180 s; it stops when 240 s have passed.
  EXPECT_FALSE(connectToDB(Options([this](std::size_t) { return Total(pauses_) < 240s; })));
  EXPECT_EQ(Total(pauses_), 240s);
  std::set<std::chrono::nanoseconds> probe_pauses;
  for (const auto p : pauses_) {
    EXPECT_GT(p, 0s);
    EXPECT_LE(p, 5s);
    if (p >= 4s && p < 5s) probe_pauses.insert(p);
  }
  EXPECT_GT(probe_pauses.size(), 1u) << "no jitter";
  const std::size_t probes = pauses_.size() - 8;  // the others end in a cycle or the stop

  std::vector<nlohmann::json> posted;
  for (std::size_t n = 1; posted.size() < 8; ++n) {
    auto r = api_.WaitForRequest(n);
    ASSERT_TRUE(r) << "only " << posted.size() << " events posted";
    if (r->method == "POST" && r->path == "/api/v2/events") {
      posted.push_back(nlohmann::json::parse(r->body));
    }
  }
  ticker.Close();
  events_.Close();
  reporter.join();
  EXPECT_EQ(api_.request_count(), 8u + 8u);  // a credential fetch per cycle, no more
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& e = posted[i];
    EXPECT_EQ(e["message"], want);
    EXPECT_EQ(e["type"], "Redis Connection Error");
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["host"], kHostID);
    EXPECT_EQ(e["metric"], "");
    EXPECT_EQ(e["uuid"].get<std::string>().size(), 32u);
  }
  // The task's status names the previous cycle's event.
  for (const auto& st : statuses_) EXPECT_EQ(st.Status, "Unfinished");
  EXPECT_EQ(statuses_.front().Event, "");
  EXPECT_EQ(statuses_.back().Event, posted[6]["uuid"]);
  const std::string target = "connection to 127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(Count(Log(), target + " failed with RedisError: " + want + "\n"), 8u) << Log();
  EXPECT_EQ(Count(Log(), "[DEBUG] pid[" + std::to_string(::getpid()) + "] " + target +
                             " failed again: " + want + "\n"),
            probes)
      << Log();
  EXPECT_EQ(Count(Log(), "wrong-pw"), 0u);
}

// A server that comes up between two full cycles is found by the next probe, within
// 5 s, not at the next cycle (60 s at 40 s).
TEST_F(BootstrapTest, ServerComingUpIsFoundWithinAProbe) {
  RedisServer server({.password = "pw"});
  server.Stop();
  ServeCredentials(
      {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"pass", "pw"}});
  std::shared_ptr<redis::Pool> pool = connectToDB(Options([&](std::size_t) {
    if (Total(pauses_) >= 40s && !server.running()) server.Start();
    return true;
  }));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Get()->Do("PING").reply, redis::Reply::Pong());
  EXPECT_GE(Total(pauses_), 40s);
  EXPECT_LE(Total(pauses_), 45s);
  EXPECT_EQ(services::TaskStatus("connectToDB")->Status, "OK");
  EXPECT_EQ(Events().size(), 5u);  // the cycles at 0, 2, 6, 14 and 30 s
}

// A server that does not know AUTH echoes its arguments in the error, cut at 128
// bytes: neither the event nor the log may carry any of the password.
TEST_F(BootstrapTest, AnUnknownAuthNeverEchoesThePassword) {
  const std::string password = "pw-" + std::string(200, 'x') + "-end";
  RedisServer server({.extra_args = {"--rename-command", "AUTH", ""}});
  ASSERT_NE(ServerAuthError(server, {password}).find(password.substr(0, 100)), std::string::npos);
  ServeCredentials(
      {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"pass", password}});
  EXPECT_FALSE(connectToDB(Options(StopAt(1))));

  const std::vector<api::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Message.starts_with("ERR unknown command")) << events[0].Message;
  EXPECT_TRUE(events[0].Message.ends_with("(arguments left out)")) << events[0].Message;
  EXPECT_GE(Count(Log(), "(arguments left out)"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "pw-xxx"), 0u) << Log();
}

// The stored host is outside text: a line feed in it cannot forge a log line.
TEST_F(BootstrapTest, AStoredHostCannotForgeALogLine) {
  const std::string port = std::to_string(qm::testing::FreeLoopbackPort());
  ServeCredentials({{"host", "h\n2026/01/01 00:00:00 [FATAL] forged"}, {"port", port}});
  EXPECT_FALSE(connectToDB(Options(StopAt(1))));
  EXPECT_EQ(Count(Log(), "\n2026/01/01 00:00:00 [FATAL] forged"), 0u) << Log();
  EXPECT_GE(Count(Log(), "connection to h\\n2026/01/01 00:00:00 [FATAL] forged:" + port), 1u)
      << Log();
}

TEST_F(BootstrapTest, WhenEveryVariationFailsTheEventNamesTheFirstError) {
  const std::string first = std::to_string(qm::testing::FreeLoopbackPort());
  const std::string bound = std::to_string(qm::testing::FreeLoopbackPort());
  const net::Endpoint creds{{"host", "127.0.0.1"}, {"port", first}};
  ServeCredentials(creds);
  BootstrapOptions options = Options(StopAt(1));
  options.Binding = "127.0.0.1:" + bound;
  EXPECT_FALSE(connectToDB(options));

  const std::vector<api::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "dial tcp 127.0.0.1:" + first + ": connect: connection refused");
  EXPECT_EQ(Count(Log(), "connection to "), net::EndpointVariations(creds, options.Binding).size());
  EXPECT_EQ(Count(Log(), "will try variations"), 1u);
  EXPECT_EQ(Count(Log(), "127.0.0.1:" + bound + ": connect: connection refused"), 1u) << Log();
}

TEST_F(BootstrapTest, CredentialsArriveAfterTheApiFailed) {
  RedisServer server({.password = "pw"});
  ServeCredentials({{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"pass", "pw"}},
                   4);
  BootstrapOptions options = Options([](std::size_t) { return true; });
  const std::string dead = "127.0.0.1:" + std::to_string(qm::testing::FreeLoopbackPort());
  options.DefaultCredentials = {{"host", "127.0.0.1"}, {"port", dead.substr(10)}};

  std::shared_ptr<redis::Pool> pool = connectToDB(options);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Get()->Do("PING").reply, redis::Reply::Pong());
  // Cycle 1: no credentials (20 s), the defaults fail (2 s), the fetch fails again.
  // Cycle 2: the same with 4 s. Cycle 3: the fetch at the end of cycle 2 worked.
  EXPECT_EQ(pauses_, (Pauses{20s, 2s, 20s, 4s}));
  std::vector<std::string> messages;
  for (const api::Event& e : Events()) messages.push_back(e.Message);
  const std::string refused = "dial tcp " + dead + ": connect: connection refused";
  EXPECT_EQ(messages, (std::vector<std::string>{kNoCredentials, refused, kNoCredentials, refused}));

  const std::string log = Log();
  const std::string err =
      "can't get Redis credentials: HTTP Status Code: 500 Internal Server Error\n";
  EXPECT_EQ(Count(log, "[WARN] pid[" + std::to_string(::getpid()) + "] " + err), 2u) << log;
  EXPECT_EQ(Count(log, "[DEBUG] pid[" + std::to_string(::getpid()) + "] " + err), 1u) << log;
  EXPECT_EQ(Count(log, "] http status code: 500\n"), 1u) << log;
  EXPECT_EQ(services::TaskStatus("connectToDB")->Status, "OK");
}

TEST_F(BootstrapTest, ServerStartingLateIsFoundAndEveryConnectionAuthenticates) {
  RedisServer server({.password = "pw"});
  server.Stop();
  ServeCredentials(
      {{"host", "localhost"}, {"port", std::to_string(server.port())}, {"pass", "pw"}});
  std::shared_ptr<redis::Pool> pool = connectToDB(Options([&](std::size_t i) {
    if (i == 1) server.Start();
    return true;
  }));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pauses_, (Pauses{2s, 4s}));

  // Three connections at once: the bootstrap's idle one and two new dials. The
  // server refuses every command before AUTH, so each working one authenticated.
  redis::ConnPtr a = pool->Get(), b = pool->Get(), c = pool->Get();
  for (redis::Conn* conn : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(conn->Do("PING").reply, redis::Reply::Pong());
  }
  auto stats = redis::String(a->Do("INFO", "commandstats"));
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_NE(stats->find("cmdstat_auth:calls=3,"), std::string::npos) << *stats;
}

TEST_F(BootstrapTest, AclUser) {
  RedisServer server({.password = "admin-pw"});
  {
    auto admin = redis::Dial("tcp", server.address());
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->Do("AUTH", "admin-pw").ok());
    ASSERT_TRUE((*admin)->Do("ACL", "SETUSER", "watcher", "on", ">watcher-pw", "+@all").ok());
  }
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string pass;
    bool works;
  };
  for (const Case& c : {Case{"watcher-pw", true}, Case{"bad-pw", false}}) {
    SCOPED_TRACE(c.pass);
    ServeCredentials(
        {{"host", "127.0.0.1"}, {"port", port}, {"user", "watcher"}, {"pass", c.pass}});
    std::shared_ptr<redis::Pool> pool = connectToDB(Options(StopAt(1)));
    ASSERT_EQ(pool != nullptr, c.works);
    if (c.works) {
      EXPECT_EQ(redis::String(pool->Get()->Do("ACL", "WHOAMI")).value_or(""), "watcher");
      continue;
    }
    const std::vector<api::Event> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, ServerAuthError(server, {"watcher", "bad-pw"}));
  }
  EXPECT_EQ(Count(Log(), "\"user\":\"********\""), 2u) << Log();
  EXPECT_EQ(Count(Log(), "watcher"), 0u) << Log();
}

TEST_F(BootstrapTest, AFrozenServerFailsCommandsAfterTheReadLimit) {
  RedisServer server;
  ServeCredentials({{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}});
  BootstrapOptions options = Options(StopAt(1));
  options.DialLimits = {.ConnectTimeout = 5s, .ReadTimeout = 200ms, .WriteTimeout = 200ms};
  std::shared_ptr<redis::Pool> pool = connectToDB(options);
  ASSERT_TRUE(pool);
  redis::ConnPtr c = pool->Get();
  server.Pause();
  const redis::Response r = c->Do("INFO");
  server.Resume();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->timeout()) << r.err->message();
}

TEST(ServerSpecForTest, LocalOptionsWinOverTheStoredParameters) {
  const net::Endpoint stored{{"host", "db.lan"}, {"port", "6380"}, {"pass", "pw"},
                             {"user", "u"},      {"tls", "true"},  {"tls-server-name", "redis.lan"},
                             {"socket", ""}};
  struct Case {
    std::string name;
    net::Endpoint endpoint;
    RedisTransport transport;
    std::string network, address;
    std::optional<std::string> server_name;  // none: plain
  };
  const Case cases[] = {
      {"stored tls and server name", stored, {}, "tcp", "db.lan:6380", "redis.lan"},
      {"local server name",
       stored,
       {.TlsServerName = "other.lan"},
       "tcp",
       "db.lan:6380",
       "other.lan"},
      {"tls switched off locally", stored, {.Tls = "false"}, "tcp", "db.lan:6380", std::nullopt},
      {"stored false",
       net::Variation(stored, {{"tls", "false"}}),
       {},
       "tcp",
       "db.lan:6380",
       std::nullopt},
      {"tls switched on locally, host as name",
       {{"host", "10.1.1.1"}, {"port", "6380"}},
       {.Tls = "true"},
       "tcp",
       "10.1.1.1:6380",
       ""},
      {"stored socket",
       net::Variation(stored, {{"socket", "/run/r.sock"}, {"tls", "false"}}),
       {},
       "unix",
       "/run/r.sock",
       std::nullopt},
      {"local socket over stored host",
       stored,
       {.Tls = "false", .Socket = "/tmp/r.sock"},
       "unix",
       "/tmp/r.sock",
       std::nullopt},
      {"tls over a socket names the stored host",
       net::Variation(stored, {{"tls-server-name", ""}}),
       {.Socket = "/tmp/r.sock"},
       "unix",
       "/tmp/r.sock",
       "db.lan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = ServerSpecFor(c.endpoint, c.transport);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->Network, c.network);
    EXPECT_EQ(spec->Address, c.address);
    EXPECT_EQ(spec->ClientName, "qm-redis-metrics");
    ASSERT_EQ(spec->Tls.has_value(), c.server_name.has_value());
    if (spec->Tls) {
      EXPECT_EQ(spec->Tls->ServerName, *c.server_name);
    }
  }
  EXPECT_EQ(ServerSpecFor(stored, {})->Password, "pw");
  EXPECT_EQ(ServerSpecFor(stored, {})->User, "u");
  // A stored value that is neither fails rather than guessing plain text.
  auto odd = ServerSpecFor(net::Variation(stored, {{"tls", "yes"}}), {});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), R"(credential tls is "yes": want "true" or "false")");
}

class BootstrapTlsTest : public BootstrapTest {
 protected:
  // The client's certificate and key at fixed paths, so they can be replaced.
  void UseClientFiles(const std::string& cert, const std::string& key) {
    namespace fs = std::filesystem;
    fs::copy_file(cert, cert_, fs::copy_options::overwrite_existing);
    fs::copy_file(key, key_, fs::copy_options::overwrite_existing);
  }
  BootstrapOptions TlsOptions(std::string ca_file) {
    BootstrapOptions o = Options(StopAt(1));
    o.Transport = {.TlsCaFile = std::move(ca_file), .TlsCertFile = cert_, .TlsKeyFile = key_};
    return o;
  }

  qm::testing::TempDir dir_;
  qm::testing::TestCa ca_{dir_.path()};
  std::string cert_ = dir_.file("mine.pem");
  std::string key_ = dir_.file("mine-key.pem");
  RedisServer server_{
      {.password = "tls-pw",
       .tls = RedisServer::Options::Tls{
           .cert = ca_.server_cert_file, .key = ca_.server_key_file, .ca = ca_.ca_file}}};
};

// The stored "tls" key turns TLS on; certificate files replaced on disk serve the
// next connection once the server has dropped the old ones.
TEST_F(BootstrapTlsTest, StoredTlsAndRotatedFiles) {
  UseClientFiles(ca_.client_cert_file, ca_.client_key_file);
  ServeCredentials({{"host", "127.0.0.1"},
                    {"port", std::to_string(server_.port())},
                    {"pass", "tls-pw"},
                    {"tls", "true"}});
  std::shared_ptr<redis::Pool> pool = connectToDB(TlsOptions(ca_.ca_file));
  ASSERT_TRUE(pool);
  EXPECT_EQ(redis::String(pool->Get()->Do("CLIENT", "GETNAME")).value_or(""), "qm-redis-metrics");

  auto kill_all = [&] {
    redis::ConnPtr c = pool->Get();
    ASSERT_FALSE(c->Do("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no").err);
  };
  UseClientFiles(ca_.other_client_cert_file, ca_.other_client_key_file);
  kill_all();
  // The server's close has to reach the idle connection for the pool to see it and
  // dial again, with the new files.
  std::this_thread::sleep_for(100ms);
  const redis::Response refused = pool->Get()->Do("PING");
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err->message().find("tls handshake refused by server (unknown ca)"),
            std::string::npos)
      << refused.err->message();

  UseClientFiles(ca_.client_cert_file, ca_.client_key_file);
  const redis::Response back = pool->Get()->Do("PING");
  EXPECT_FALSE(back.err) << back.err->message();
  EXPECT_EQ(Count(Log(), "tls-pw"), 0u) << Log();
}

// A TLS failure is a connection failure: one log line and one event that name it,
// no secret, and the agent keeps trying.
TEST_F(BootstrapTlsTest, FailuresAreConnectionErrors) {
  UseClientFiles(ca_.client_cert_file, ca_.client_key_file);
  const std::string address = server_.address();
  ServeCredentials({{"host", "127.0.0.1"},
                    {"port", std::to_string(server_.port())},
                    {"pass", "tls-pw"},
                    {"tls", "true"},
                    {"tls-server-name", "redis.invalid"}});
  BootstrapOptions options = TlsOptions(ca_.ca_file);
  options.Sleep = [this](std::chrono::nanoseconds pause, std::stop_token) {
    pauses_.push_back(pause);
    return pauses_.size() < 2;
  };
  EXPECT_FALSE(connectToDB(options));
  const std::string error =
      "tls handshake with " + address + ": certificate name mismatch (not valid for redis.invalid)";
  EXPECT_EQ(Count(Log(), "connection to " + address + " failed with Error: " + error + "\n"), 2u)
      << Log();
  const std::vector<api::Event> events = Events();
  ASSERT_EQ(events.size(), 2u);  // one per cycle (the sender throttles them)
  for (const api::Event& e : events) EXPECT_EQ(e.Message, error);
  EXPECT_EQ(Count(Log(), "tls-pw"), 0u) << Log();
}

TEST_F(BootstrapTest, UnixSocket) {
  RedisServer server({.password = "pw", .unix_only = true});
  // The stored host and port lead nowhere; the socket option is all that is tried.
  ServeCredentials({{"host", "0.0.0.0"}, {"port", "1"}, {"pass", "pw"}});
  BootstrapOptions options = Options(StopAt(1));
  options.Binding = "127.0.0.1:6379";
  options.Transport.Socket = server.socket_path();
  std::shared_ptr<redis::Pool> pool = connectToDB(options);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Get()->Do("PING").reply, redis::Reply::Pong());

  // A path that is no socket: a clear error per cycle, no variation, more cycles.
  options = Options(StopAt(2));
  options.Binding = "127.0.0.1:6379";
  options.Transport.Socket = server.dir();
  EXPECT_FALSE(connectToDB(options));
  EXPECT_EQ(pauses_, (Pauses{2s, 4s}));
  const std::string line = "connection to " + server.dir() + " failed with Error: dial unix " +
                           server.dir() + ": not a socket\n";
  EXPECT_EQ(Count(Log(), line), 2u) << Log();
  EXPECT_EQ(Count(Log(), "connection to "), 2u) << Log();
}

// The INFO collector borrows a connection every second: one given back moments ago
// is lent without a PING, but one the server closed meanwhile is never lent.
TEST_F(BootstrapTest, BorrowPingsOnlyWhenTheConnectionMayBeGone) {
  RedisServer server;
  ServeCredentials({{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}});
  std::shared_ptr<redis::Pool> pool = connectToDB(Options(StopAt(1)));
  ASSERT_TRUE(pool);
  Result<redis::ConnPtr> admin = redis::Dial("tcp", server.address());
  ASSERT_TRUE(admin);
  auto pings = [&] {
    const std::string stats = *redis::String((*admin)->Do("INFO", "commandstats"));
    const std::size_t at = stats.find("cmdstat_ping:calls=");
    return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 19));
  };
  std::int64_t id = 0;
  {
    redis::ConnPtr c = pool->Get();
    id = c->Do("CLIENT", "ID").reply.integer();
  }
  const int before = pings();
  for (int i = 0; i < 5; ++i) {
    redis::ConnPtr c = pool->Get();
    EXPECT_EQ(c->Do("CLIENT", "ID").reply.integer(), id) << "the same connection, lent again";
  }
  EXPECT_EQ(pings(), before);

  ASSERT_EQ((*admin)->Do("CLIENT", "KILL", "ID", id).reply, redis::Reply::Integer(1));
  std::this_thread::sleep_for(100ms);  // the server's close reaches the idle socket
  redis::ConnPtr c = pool->Get();
  const redis::Response next = c->Do("CLIENT", "ID");
  EXPECT_FALSE(next.err) << next.err->message();
  EXPECT_NE(next.reply.integer(), id);
}

TEST(SleepUnlessStoppedTest, EndsEarlyWhenStopped) {
  EXPECT_TRUE(SleepUnlessStopped(1ms, {}));
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(SleepUnlessStopped(1h, stop.get_token()));
}

TEST(MaskedCredentialsTest, SecretsAreMasked) {
  const net::Endpoint in{{"host", "h"},       {"pass", "p"},     {"user", "u"},
                         {"masterAuth", "m"}, {"Password2", ""}, {"port", "1"}};
  const net::Endpoint want{{"host", "h"},        {"pass", "********"},
                           {"user", "********"}, {"masterAuth", "********"},
                           {"Password2", ""},    {"port", "1"}};
  EXPECT_EQ(MaskedCredentials(in), want);
}

}  // namespace
}  // namespace qm::collect
