// The configuration collector and its uploader against a real redis-server and a
// local HTTP server standing in for the service API. Ticks are injected on a
// rendezvous queue, so a tick is handed over only once the previous one is done;
// joining the tasks ends the last one.
#include "collect/vars_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/format.h"
#include "collect/config_aliases.h"
#include "log/log.h"
#include "redis/convert.h"
#include "services/checkin_table.h"
#include "support/http_server.h"
#include "support/redis_server.h"
#include "support/scripted_server.h"
#include "support/ticks.h"
#include "telemetry/ts.h"

namespace qm::collect {
namespace {

using std::chrono::system_clock;

constexpr std::uint64_t kHost = 77;

// Both tasks on their own threads, uploading to a local API, with a read period
// of kPeriod seconds.
class VarsTasks {
 public:
  static constexpr int kPeriod = 300;

  // Connections authenticate with `password` when it is not empty, as `user` when
  // that is not empty. A refused CONFIG GET stays off for `refused_retry`.
  VarsTasks(const std::string& redis_address, bool high_alert, std::string password = "",
            std::string user = "", std::chrono::nanoseconds refused_retry = std::chrono::hours(1))
      : in_fault(high_alert),
        pool_({.Dial = [redis_address, password, user]() -> Result<redis::ConnPtr> {
                 auto c = redis::Dial("tcp", redis_address);
                 if (c && !password.empty()) {
                   auto ok =
                       user.empty() ? (*c)->Do("AUTH", password) : (*c)->Do("AUTH", user, password);
                   if (ok.err) return Fail(*ok.err);
                 }
                 return c;
               },
               .MaxIdle = 1}),
        collector{pool_,
                  ticks_,
                  in_fault,
                  {.VarsFreq = kPeriod, .HostID = kHost, .RefusedRetry = refused_retry},
                  {.Results = vars_, .Events = events}} {
    client_ = api::NewClient({.BaseURI = api_.url() + "/api", .Token = "token"});
    uploader_ =
        std::jthread([this](std::stop_token stop) { SendVarsToAPI(vars_, *client_, kHost, stop); });
    collector_ = std::jthread([this](std::stop_token stop) { collector.Run(stop); });
  }
  ~VarsTasks() { Stop(); }

  // Hands over one tick at second `t`. The tick before it is then done.
  void Tick(std::uint32_t t) {
    ASSERT_TRUE(testing::OfferTick(ticks_, system_clock::from_time_t(t)));
  }
  // The next period's read second, then another second of that period, so that the
  // read is done when this returns.
  void Read() {
    const telemetry::Ts start(period_start_);
    const std::uint32_t read = start.RandomlyWithin(kPeriod);
    period_start_ += kPeriod;
    Tick(read);
    Tick(read == start ? read + 1 : read - 1);
  }
  // Ends both tasks; every tick handed over is then done.
  void Stop() {
    for (std::jthread* task : {&collector_, &uploader_}) {
      task->request_stop();
      if (task->joinable()) task->join();
    }
  }

  // The n-th upload (1-based) as the API received it.
  nlohmann::json Upload(size_t n) {
    auto req = api_.WaitForRequest(n);
    EXPECT_TRUE(req) << "no upload " << n;
    if (!req) return {};
    EXPECT_EQ(req->method, "PUT");
    EXPECT_EQ(req->path, "/api/v2/hosts/77/variables");
    return nlohmann::json::parse(req->body);
  }
  size_t uploads() const { return api_.request_count(); }

  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    api::Event e;
    while (events.TryRecv(e) == RecvStatus::kOk) out.push_back(e);
    return out;
  }

  // A whole period start, in the past.
  std::uint32_t period_start_ = 1'800'000'000 / kPeriod * kPeriod;
  testing::HttpServer api_;
  std::atomic<bool> in_fault;
  Chan<api::Event> events{20};

 private:
  std::unique_ptr<api::Client> client_;
  redis::Pool pool_;
  Chan<VarSet> vars_;
  services::TickChan ticks_{0};

 public:
  VarsCollector collector;

 private:
  std::jthread uploader_;
  std::jthread collector_;
};

redis::ConnPtr Connect(const testing::RedisServer& server) {
  auto c = redis::Dial("tcp", server.address());
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

size_t ConfigCount(redis::Conn& c) {
  auto all = redis::Strings(c.Do("CONFIG", "GET", "*"));
  EXPECT_TRUE(all) << all.error().message();
  return all ? all->size() / 2 : 0;
}

// Calls of CONFIG GET the server has counted.
int ConfigGetCalls(redis::Conn& c) {
  auto stats = redis::String(c.Do("INFO", "commandstats"));
  const std::string key = "cmdstat_config|get:calls=";
  const size_t at = stats ? stats->find(key) : std::string::npos;
  return at == std::string::npos ? 0 : std::stoi(stats->substr(at + key.size()));
}

// A server that answers each command with the next of `replies`, then no more.
std::unique_ptr<testing::ScriptedServer> AnswerInTurn(const std::vector<std::string>& replies) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return std::make_unique<testing::ScriptedServer>(
      [replies, next](testing::ScriptedServer::Peer& peer) {
        while (!peer.ReadUntil("*\r\n").empty() && *next < replies.size()) {
          peer.Write(replies[(*next)++]);
        }
      });
}

TEST(VarsCollector, FirstSetThenOneEventAndOneUploadPerChange) {
  testing::RedisServer server;
  auto admin = Connect(server);
  ASSERT_TRUE(admin->Do("CONFIG", "SET", "maxmemory-policy", "noeviction").ok());
  const size_t settings = ConfigCount(*admin);
  ASSERT_GT(settings, 100u);

  VarsTasks tasks(server.address(), false);
  tasks.Read();
  const nlohmann::json first = tasks.Upload(1);
  EXPECT_GT(first.size(), 100u);
  EXPECT_LE(first.size(), settings);  // less the aliases
  EXPECT_EQ(first["maxmemory-policy"], "noeviction");

  tasks.Read();  // nothing changed
  ASSERT_TRUE(admin->Do("CONFIG", "SET", "maxmemory-policy", "allkeys-lru").ok());
  tasks.Read();
  const nlohmann::json second = tasks.Upload(2);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_EQ(second["maxmemory-policy"], "allkeys-lru");
  tasks.Stop();

  EXPECT_EQ(tasks.uploads(), 2u);
  const std::vector<api::Event> events = tasks.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "Redis Configuration Change");
  EXPECT_EQ(events[0].Metric, "maxmemory-policy");
  EXPECT_EQ(events[0].Level, "info");
  EXPECT_EQ(events[0].Host, kHost);
  EXPECT_EQ(events[0].UUID.size(), 32u);
  EXPECT_EQ(events[0].Message, "maxmemory-policy: 'noeviction' -> 'allkeys-lru'");
  ASSERT_TRUE(services::TaskStatus("sendVarsToAPI"));
  EXPECT_EQ(services::TaskStatus("sendVarsToAPI")->Status, "ExitedOK");
}

// The old name of a setting the server also lists under its current one.
std::string CurrentName(std::string name) {
  for (const auto& [old_part, new_part] :
       {std::pair<std::string, std::string>{"slaveof", "replicaof"},
        {"slave", "replica"},
        {"ziplist", "listpack"}}) {
    if (const auto at = name.find(old_part); at != std::string::npos) {
      return name.replace(at, old_part.size(), new_part);
    }
  }
  return name;
}

// Redis lists some settings twice, under an alias too ("slaveof" for "replicaof"):
// each is uploaded once, under its current name, and one change is one event.
TEST(VarsCollector, AliasedSettingsOnceUnderTheCurrentName) {
  testing::RedisServer server;
  auto admin = Connect(server);
  auto listed = redis::Strings(admin->Do("CONFIG", "GET", "*"));
  ASSERT_TRUE(listed);
  VarsTasks tasks(server.address(), false);
  tasks.Read();
  const nlohmann::json first = tasks.Upload(1);
  std::size_t aliases = 0;
  for (std::size_t i = 0; i < listed->size(); i += 2) {
    const std::string& name = (*listed)[i];
    const std::string current = CurrentName(name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(first.contains(current));
    if (current != name && first.contains(current)) {
      ++aliases;
      EXPECT_FALSE(first.contains(name));
      EXPECT_EQ(first[current], (*listed)[i + 1]);
    }
  }
  EXPECT_GE(aliases, 10u);  // Redis 7 has 18
  EXPECT_EQ(first.size() + aliases, listed->size() / 2);

  const int primary = testing::FreeLoopbackPort();
  ASSERT_TRUE(admin->Do("REPLICAOF", "127.0.0.1", primary).ok());
  tasks.Read();
  ASSERT_TRUE(admin->Do("REPLICAOF", "NO", "ONE").ok());
  const nlohmann::json second = tasks.Upload(2);
  tasks.Stop();
  EXPECT_EQ(second["replicaof"], "127.0.0.1 " + std::to_string(primary));
  EXPECT_FALSE(second.contains("slaveof"));
  const std::vector<api::Event> events = tasks.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metric, "replicaof");
  EXPECT_EQ(events[0].Message, "replicaof: '' -> '127.0.0.1 " + std::to_string(primary) + "'");
}

// A due read that gets no connection is a failed read: the task's status says why
// until a read runs again.
TEST(VarsCollector, NoConnectionIsAFailedRead) {
  testing::RedisServer server;
  server.Stop();
  VarsTasks tasks(server.address(), true);
  ::testing::internal::CaptureStderr();
  tasks.Tick(1);
  tasks.Tick(2);
  const std::optional<api::AgentTaskStatus> down = services::TaskStatus("getVariables");
  server.Start();
  tasks.Tick(3);
  tasks.Tick(4);
  (void)tasks.Upload(1);
  tasks.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(down);
  EXPECT_EQ(down->Status, "Error");
  EXPECT_EQ(down->Event, "CONFIG GET could not run: dial tcp " + server.address() +
                             ": connect: connection refused");
  EXPECT_NE(log.find("Unable to get redis connection from pool for CONFIG GET: dial tcp"),
            std::string::npos)
      << log;
  EXPECT_EQ(services::TaskStatus("getVariables")->Status, "OK");
}

TEST(VarsCollector, SecretsAreComparedButNeverShown) {
  testing::RedisServer server;
  auto admin = Connect(server);
  VarsTasks tasks(server.address(), false);
  ::testing::internal::CaptureStderr();
  tasks.Read();
  ASSERT_TRUE(admin->Do("CONFIG", "SET", "masterauth", "hunter2-old").ok());
  tasks.Read();
  ASSERT_TRUE(admin->Do("CONFIG", "SET", "masterauth", "hunter2-new").ok());
  ASSERT_TRUE(admin->Do("CONFIG", "SET", "requirepass", "hunter2-pass").ok());
  tasks.Read();
  const nlohmann::json third = tasks.Upload(3);
  tasks.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(third["requirepass"], "********");
  EXPECT_EQ(third["masterauth"], "********");
  std::vector<std::string> messages;
  for (const api::Event& e : tasks.Events()) messages.push_back(e.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"masterauth: '' -> '********'",
                                                "masterauth: '********' -> '********'",
                                                "requirepass: '' -> '********'"}));
  EXPECT_NE(log.find("variable requirepass '' -> '********'"), std::string::npos) << log;
  for (const auto& req : tasks.api_.requests()) {
    EXPECT_EQ(req.body.find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

// A value anyone who may CONFIG SET can choose reaches the log escaped and cut
// short, so it cannot forge a line; the event still carries it as it is.
TEST(VarsCollector, AValueCannotForgeALogLine) {
  testing::RedisServer server;
  auto admin = Connect(server);
  VarsTasks tasks(server.address(), false);
  ::testing::internal::CaptureStderr();
  tasks.Read();
  const std::string forged =
      "x\n2026/01/01 00:00:00 [FATAL] pid[1] forged\x1b[2J" + std::string(400, 'y');
  ASSERT_TRUE(admin->Do("CONFIG", "SET", "masteruser", forged).ok());
  tasks.Read();
  tasks.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();

  const std::vector<api::Event> events = tasks.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 [FATAL]"), std::string::npos) << log;
  const std::string shown = "x\\n2026/01/01 00:00:00 [FATAL] pid[1] forged\\x1b[2J" +
                            std::string(kLogTextBytes - (forged.size() - 400), 'y') + "...";
  EXPECT_EQ(events[0].Message, "masteruser: '' -> '" + shown + "'");
  EXPECT_NE(log.find("variable masteruser '' -> '" + shown + "'\n"), std::string::npos) << log;
}

// What a hostile server names a setting, and the error replies it sends, are
// escaped in the event and in the log like any other server text.
TEST(VarsCollector, SettingNamesAndErrorRepliesAreEscaped) {
  const std::vector<std::string> replies = {
      "*2\r\n$1\r\nk\r\n$1\r\nv\r\n",
      "*4\r\n$1\r\nk\r\n$1\r\nv\r\n$6\r\na\nb\x1b"
      "cd\r\n$1\r\nx\r\n",
      "-ERR no\x1b[2J\x07 forged\r\n",
  };
  const std::unique_ptr<testing::ScriptedServer> server = AnswerInTurn(replies);
  VarsTasks tasks(server->address(), true);
  ::testing::internal::CaptureStderr();
  for (std::uint32_t t = 1; t <= replies.size(); ++t) tasks.Tick(t);
  (void)tasks.Upload(2);
  tasks.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();

  const std::vector<api::Event> events = tasks.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metric, "a\\nb\\x1bcd");
  EXPECT_EQ(events[0].Message, "a\\nb\\x1bcd: '' -> 'x'");
  EXPECT_NE(log.find("variable a\\nb\\x1bcd '' -> 'x'\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERR no\\x1b[2J\\a"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
}

TEST(VarsCollector, ReadsOncePerPeriodOrEveryTickInHighAlert) {
  for (const bool high_alert : {false, true}) {
    SCOPED_TRACE(high_alert ? "high alert" : "normal");
    testing::RedisServer server;
    VarsTasks tasks(server.address(), high_alert);
    const std::uint32_t start = tasks.period_start_;
    for (std::uint32_t t = start; t < start + VarsTasks::kPeriod; ++t) tasks.Tick(t);
    tasks.Stop();
    auto admin = Connect(server);
    EXPECT_EQ(ConfigGetCalls(*admin), high_alert ? VarsTasks::kPeriod : 1);
    EXPECT_EQ(tasks.uploads(), 1u);
  }
}

TEST(VarsCollector, ReadDueTable) {
  const std::uint32_t start = 1'800'000'000 / 300 * 300;
  const VarsSchedule every300(300), every1(1);
  int due = 0;
  for (std::uint32_t t = start; t < start + 300; ++t) {
    due += every300.Due(t, false);
    EXPECT_TRUE(every300.Due(t, true));
    EXPECT_TRUE(every1.Due(t, false));
  }
  EXPECT_EQ(due, 1);

  // The schedule keeps each period's second: it must be the digest's pick on every
  // second, across period ends and after a jump of the clock either way.
  for (const int freq : {1, 7, 60, 300}) {
    const VarsSchedule schedule(freq);
    for (const std::uint32_t from : {start, start + 5000, start - 3000}) {
      for (std::uint32_t t = from; t < from + 700; ++t) {
        const telemetry::Ts ts(t);
        const bool picked = ts == ts.RandomlyWithin(static_cast<std::uint32_t>(freq));
        ASSERT_EQ(schedule.Due(t, false), picked) << freq << " " << t;
        ASSERT_TRUE(schedule.Due(t, true));
      }
    }
  }
}

TEST(VarsCollector, RefusedConfigIsLoggedOnceAndNothingElse) {
  testing::RedisServer server({.password = "", .extra_args = {"--rename-command", "CONFIG", ""}});
  VarsTasks tasks(server.address(), true);
  ::testing::internal::CaptureStderr();
  for (std::uint32_t t = 1; t <= 3; ++t) tasks.Tick(t);
  tasks.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("unknown command"); at != std::string::npos;
       at = log.find("unknown command", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;  // the first failed read tick, not every one
  EXPECT_EQ(tasks.uploads(), 0u);
  EXPECT_TRUE(tasks.Events().empty());
}

// An ACL user without CONFIG: the read switches off with one warning and the
// reason in the task status; CONFIG GET granted at run time is used after the retry.
TEST(VarsCollector, RefusedByAclSwitchesOffUntilTheRetry) {
  testing::RedisServer server;
  ASSERT_TRUE(
      Connect(server)->Do("ACL", "SETUSER", "qm", "on", ">secret", "-@all", "+info", "+ping").ok());
  VarsTasks tasks(server.address(), true, "secret", "qm", std::chrono::seconds(10));
  ::testing::internal::CaptureStderr();
  for (std::uint32_t t = 1; t <= 3; ++t) tasks.Tick(t);
  ASSERT_TRUE(Connect(server)->Do("ACL", "SETUSER", "qm", "+config|get").ok());
  tasks.Tick(10);  // before the retry: still off
  tasks.Tick(10);
  const std::optional<api::AgentTaskStatus> off = services::TaskStatus("getVariables");
  EXPECT_EQ(tasks.uploads(), 0u);
  tasks.Tick(11);  // the retry is due
  tasks.Tick(12);
  const nlohmann::json first = tasks.Upload(1);
  tasks.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(off);
  EXPECT_EQ(off->Status, "Error");
  EXPECT_EQ(off->Event.rfind("CONFIG GET refused: NOPERM", 0), 0u) << off->Event;
  EXPECT_FALSE(first.empty());
  const std::string warning = "CONFIG GET refused: NOPERM";
  const size_t at = log.find(warning);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "warned more than once: " << log;
  EXPECT_NE(log.find("CONFIG GET permitted again"), std::string::npos) << log;
  EXPECT_EQ(services::TaskStatus("getVariables")->Status, "OK");
}

// Replies of the wrong shape, served one per tick: logged, skipped, and the next
// tick still works.
TEST(VarsCollector, MisshapenRepliesAreSkipped) {
  const std::vector<std::string> replies = {
      "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n",  // odd: no value for c
      ":7\r\n",                                   // not a list
      "*0\r\n",                                   // empty: nothing to send yet
      // a nil name drops its pair; an integer value reads as empty
      "*6\r\n$-1\r\n$1\r\nx\r\n$4\r\nname\r\n:5\r\n$2\r\nk1\r\n$2\r\nv1\r\n",
      "*4\r\n$4\r\nname\r\n$3\r\nnew\r\n$2\r\nk1\r\n$2\r\nv1\r\n",
  };
  const std::unique_ptr<testing::ScriptedServer> server = AnswerInTurn(replies);
  VarsTasks tasks(server->address(), true);
  ::testing::internal::CaptureStderr();
  for (std::uint32_t t = 1; t <= replies.size(); ++t) tasks.Tick(t);
  const nlohmann::json first = tasks.Upload(1);
  const nlohmann::json second = tasks.Upload(2);
  tasks.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(first, (nlohmann::json{{"name", ""}, {"k1", "v1"}}));
  EXPECT_EQ(second, (nlohmann::json{{"name", "new"}, {"k1", "v1"}}));
  EXPECT_EQ(tasks.uploads(), 2u);
  const std::vector<api::Event> events = tasks.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "name: '' -> 'new'");
  EXPECT_NE(log.find("] Error retrieving Redis CONFIG GET: CONFIG GET answered 3 elements: not "
                     "name and value pairs\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error retrieving config name: kvlink: nil returned"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Error retrieving config value: kvlink: unexpected type for String"),
            std::string::npos)
      << log;
  EXPECT_EQ(server->accepted(), 1);
}

TEST(VarsUploader, ApiRefusalIsRecordedAsError) {
  testing::HttpServer api;
  api.SetResponse({.status = 500, .body = "{}"});
  auto client = api::NewClient({.BaseURI = api.url() + "/api", .Token = "token"});
  Chan<VarSet> vars;
  ::testing::internal::CaptureStderr();
  {
    std::jthread uploader([&](std::stop_token stop) { SendVarsToAPI(vars, *client, 9, stop); });
    ASSERT_TRUE(vars.Send({{"maxclients", "10"}}));
    ASSERT_TRUE(api.WaitForRequest(1));
    vars.Close();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("error sending variables: HTTP Status Code: 500"), std::string::npos) << log;
  ASSERT_TRUE(services::TaskStatus("sendVarsToAPI"));
  EXPECT_EQ(services::TaskStatus("sendVarsToAPI")->Status, "Exited");
}

TEST(VarsCollector, SecretSettingNames) {
  for (const char* name : {"requirepass", "masterauth", "tls-key-file-pass", "MasterAuth",
                           "tls-client-key-file-pass"}) {
    EXPECT_TRUE(IsSecretSetting(name)) << name;
  }
  // Names that merely contain "pass" or "auth" hold no secret.
  for (const char* name : {"maxmemory", "bind", "masteruser", "appendfsync", "tls-auth-clients",
                           "tls-key-file", "aclfile", "user-password", ""}) {
    EXPECT_FALSE(IsSecretSetting(name)) << name;
  }
}

// Over everything a real server reports: the settings that hold a password are
// masked, every other one (tls-auth-clients among them) keeps its value.
TEST(VarsCollector, OnlyTheSettingsHoldingPasswordsAreMasked) {
  const std::map<std::string, std::string> secrets = {
      {"requirepass", "hunter2-rp"},
      {"masterauth", "hunter2-ma"},
      {"tls-key-file-pass", "hunter2-kfp"},
      {"tls-client-key-file-pass", "hunter2-ckfp"},
  };
  std::vector<std::string> args;
  for (const auto& [name, value] : secrets) {
    if (name == "requirepass") continue;  // the server's own password option
    args.insert(args.end(), {"--" + name, value});
  }
  testing::RedisServer server({.password = secrets.at("requirepass"), .extra_args = args});
  auto admin = Connect(server);
  ASSERT_FALSE(admin->Do("AUTH", server.password()).err);
  auto all = redis::Strings(admin->Do("CONFIG", "GET", "*"));
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, std::string> real;
  for (std::size_t i = 0; i + 1 < all->size(); i += 2) real[(*all)[i]] = (*all)[i + 1];
  for (const auto& [name, value] : secrets) ASSERT_EQ(real[name], value) << name;
  ASSERT_EQ(real["tls-auth-clients"], "yes");
  DropSettingAliases(real);  // uploaded under their current names only

  VarsTasks tasks(server.address(), false, server.password());
  tasks.Read();
  const nlohmann::json uploaded = tasks.Upload(1);
  tasks.Stop();
  ASSERT_EQ(uploaded.size(), real.size());
  std::vector<std::string> masked;
  for (const auto& [name, value] : real) {
    ASSERT_TRUE(uploaded.contains(name)) << name;
    const std::string shown = uploaded[name].get<std::string>();
    if (shown != value) {
      EXPECT_EQ(shown, "********") << name;
      masked.push_back(name);
    }
  }
  EXPECT_EQ(masked, (std::vector<std::string>{"masterauth", "requirepass",
                                              "tls-client-key-file-pass", "tls-key-file-pass"}));
  for (const auto& req : tasks.api_.requests()) {
    EXPECT_EQ(req.body.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::collect
