// Fault injection: the built agent with its real surroundings (tests/e2e/rig.h)
// while one of them fails and comes back. For every fault the agent keeps running
// (its one-second INFO ticks go on), says what happened once rather than on every
// tick, and recovers by itself when the fault is lifted (telemetry, uploads or
// logging resume). One table; each row is its own CTest test, so the scenarios
// run in parallel. Waits are for events (log lines, requests, datagrams) with
// generous limits; a fault "lasts" a number of agent ticks, never a fixed time.
//
// GCC 12 reports a false maybe-uninitialized inside <regex> (pulled in by
// httplib) when built with sanitizers; the pragma must come before the headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/rig.h"
#include "reliability/resp_standin.h"
#include "support/child_process.h"
#include "telemetry/aggr_wire.h"
#include "telemetry/ts.h"

namespace qm::reliability {
namespace {

using e2e::Json;
using e2e::kPatience;
using e2e::Process;
using e2e::Rig;
using e2e::RigOptions;
using e2e::StandinApi;
using e2e::Stream;
using namespace std::chrono_literals;

// Ticks a fault lasts before the test lifts it: enough for a line per tick to
// show up as a count well above one.
constexpr std::size_t kFaultTicks = 3;

// The agent runs at debug level so that each tick leaves a line ("INFO tick") to
// count; what the agent says about a fault is counted at the levels above debug.
const std::vector<std::string> kAgentArgs = {"-log-level", "6"};

// Lines holding `text` at a level above debug.
std::size_t Loud(const Process& agent, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& l : agent.Lines(Stream::kErr)) {
    n += l.find(text) != std::string::npos && l.find("[DEBUG]") == std::string::npos;
  }
  return n;
}

// Waits for `n` more INFO ticks of the agent; the fault, whatever it is, did not
// stop the collector's clock.
void WaitTicks(const Process& agent, std::size_t n = kFaultTicks) {
  const std::size_t now = agent.CountLines(Stream::kErr, "INFO tick");
  ASSERT_TRUE(agent.WaitForCount(Stream::kErr, "INFO tick", now + n))
      << "the agent's ticks stopped";
}

// Reads datagrams until one carries an observation satisfying `match`.
bool WaitForTelemetry(Rig& rig, const std::function<bool(const telemetry::Observation&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto d = rig.aggregator().Receive(5s);
    if (!d) continue;
    auto obs = telemetry::ParseDatagram(*d, telemetry::Now());
    if (!obs) continue;
    for (const auto& o : *obs) {
      if (match(o)) return true;
    }
  }
  return false;
}

// Redis telemetry of a tick at or after `since`: the INFO collector reads the
// server. Datagrams of earlier ticks still queued in the socket do not count.
bool WaitForRedisTelemetry(Rig& rig, telemetry::Ts since = telemetry::Now()) {
  return WaitForTelemetry(rig, [&](const auto& o) {
    return o.Name == "redis.status.uptime_in_seconds" &&
           static_cast<std::uint32_t>(o.Timestamp) >= static_cast<std::uint32_t>(since);
  });
}

// Waits until `done` holds, checked again at every line the agent writes (at
// debug level, a tick's line at least every second).
bool WaitUntil(const Process& agent, const std::function<bool()>& done) {
  return agent.WaitForLine(Stream::kErr, [&](std::string_view) { return done(); }).has_value();
}

std::function<bool(const Json&)> EventOf(std::string type) {
  return [type = std::move(type)](const Json& r) {
    return StandinApi::Is("POST", "/v2/events")(r) && r.contains("body") &&
           r["body"].value("type", "") == type;
  };
}

// An agent reading Redis and sending telemetry.
Process& StartWorkingAgent(Rig& rig, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = kAgentArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  Process& agent = rig.StartAgent(args);
  EXPECT_TRUE(WaitForRedisTelemetry(rig)) << "no Redis telemetry at start";
  return agent;
}

// The outage pattern: `inject` the fault, wait for the agent's first word on it
// (`said`), let it last kFaultTicks ticks, check that it was said once, `lift` it.
void Outage(const Process& agent, const std::function<void()>& inject, std::string_view said,
            const std::function<void()>& lift, std::size_t ticks = kFaultTicks) {
  inject();
  ASSERT_TRUE(agent.WaitForLine(Stream::kErr,
                                [&](std::string_view l) {
                                  return l.find(said) != std::string_view::npos &&
                                         l.find("[DEBUG]") == std::string_view::npos;
                                }))
      << "nothing said about the fault: " << said;
  WaitTicks(agent, ticks);
  EXPECT_EQ(Loud(agent, said), 1u) << "said on every tick: " << said;
  lift();
}

// --- Redis ---------------------------------------------------------------------

// Only the INFO collector reads the server, so that what is said about an outage
// comes from one task (the configuration collector's reads are random within
// their period, the latency and clients collectors' on their own).
const std::vector<std::string> kInfoOnly = {"-vars-freq", "0", "-redis-latency-period", "0",
                                            "-redis-clients-period", "0"};

// Killed and started again on the same port: the collector says once that it has
// no connection, reads the new server, and the restart is reported.
void RedisKilled() {
  Rig rig;
  Process& agent = StartWorkingAgent(rig, kInfoOnly);
  Outage(
      agent, [&] { rig.redis().Kill(); }, "Unable to get redis connection from pool",
      [&] { rig.redis().Start(); });
  EXPECT_TRUE(WaitForRedisTelemetry(rig));
  EXPECT_TRUE(rig.api().WaitFor(EventOf("Redis Server Restart")));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "Redis INFO read again after"));
}

// Frozen past the read limit, then thawed: reads time out, the agent says so
// once, and goes on with the same server.
void RedisFrozen() {
  Rig rig;
  Process& agent = StartWorkingAgent(rig, kInfoOnly);
  Outage(
      agent, [&] { rig.redis().Pause(); }, "i/o timeout", [&] { rig.redis().Resume(); },
      /*ticks=*/1);  // every read waits out its limit, so ticks are seconds apart
  EXPECT_TRUE(WaitForRedisTelemetry(rig));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "Redis INFO read again after"));
  EXPECT_EQ(rig.api().Count(EventOf("Redis Server Restart")), 0u);
}

// A server answering "-LOADING" or "-NOAUTH" to everything but AUTH.
void RedisRefusing(RespStandin::Mode mode, std::string_view said) {
  RespStandin redis;
  Rig rig(RigOptions{.credentialsPort = redis.port()});
  Process& agent = StartWorkingAgent(rig, kInfoOnly);
  Outage(
      agent, [&] { redis.SetMode(mode); }, said,
      [&] { redis.SetMode(RespStandin::Mode::kServing); });
  EXPECT_TRUE(WaitForRedisTelemetry(rig));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "Redis INFO read again after"));
}
void RedisLoading() { RedisRefusing(RespStandin::Mode::kLoading, "LOADING"); }
void RedisNoAuth() { RedisRefusing(RespStandin::Mode::kNoAuth, "NOAUTH"); }

// The link socket the sniffer connects to.
std::string SnifferSocket(Rig& rig) {
  return rig.dir().file("run") + "/qm-redis-metrics_" + std::to_string(e2e::kHostId) + "/ipc";
}

void RedisCli(Rig& rig, const std::string& password, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"-p", std::to_string(rig.redis().port())};
  args.insert(args.end(), command.begin(), command.end());
  auto r = testing::RunBinary("/usr/bin/redis-cli", args, {.env = {"REDISCLI_AUTH=" + password}});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  ASSERT_EQ(r.out.find("ERR"), std::string::npos) << r.out;
}

// The real server's password changed under the agent and its connections cut:
// every new connection fails to authenticate until the password is back.
void RedisPasswordChanged() {
  Rig rig;
  Process& agent = StartWorkingAgent(rig, kInfoOnly);
  const std::string changed = "changed-under-the-agent";
  Outage(
      agent,
      [&] {
        RedisCli(rig, e2e::kRedisPassword, {"config", "set", "requirepass", changed});
        RedisCli(rig, changed, {"client", "kill", "type", "normal"});
      },
      "WRONGPASS",
      [&] {
        RedisCli(rig, changed, {"config", "set", "requirepass", e2e::kRedisPassword});
      });
  EXPECT_TRUE(WaitForRedisTelemetry(rig));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "Redis INFO read again after"));
}

// --- the service API -----------------------------------------------------------

const std::string kVariablesPath = "/v2/hosts/7/variables";

// A configuration change on the server, which the agent (with -vars-freq 1)
// reports as an event and a variables upload within a tick or two.
void ChangeMaxmemory(Rig& rig, int value) {
  RedisCli(rig, e2e::kRedisPassword, {"config", "set", "maxmemory", std::to_string(value)});
}

// An upload of the variables with maxmemory `value` that the API accepted.
std::function<bool(const Json&)> VariablesAccepted(int value) {
  return [value](const Json& r) {
    return StandinApi::Is("PUT", kVariablesPath)(r) && r.value("status", 0) == 200 &&
           r["body"].value("maxmemory", "") == std::to_string(value);
  };
}

// The API failing in some way while the server's configuration changes: the
// failed upload is reported once, collection goes on meanwhile, and the next
// change reaches the API once it answers again.
void ApiOutage(const std::function<void(Rig&)>& inject, std::string_view said,
               const std::function<void(Rig&)>& lift, RigOptions options = {}) {
  Rig rig(options);
  Process& agent = StartWorkingAgent(rig, {"-vars-freq", "1"});
  ASSERT_TRUE(rig.api().WaitFor("PUT", kVariablesPath));
  Outage(
      agent,
      [&] {
        inject(rig);
        ChangeMaxmemory(rig, 1000001);
      },
      said, [&] { lift(rig); });
  EXPECT_TRUE(WaitForRedisTelemetry(rig));
  ChangeMaxmemory(rig, 1000002);
  EXPECT_TRUE(rig.api().WaitFor(VariablesAccepted(1000002)));
}

void ApiFault(const std::string& fault, std::string_view said) {
  ApiOutage([&](Rig& rig) { rig.api().SetFault(fault); }, said,
            [](Rig& rig) { rig.api().SetFault("none"); });
}
void ApiStatus500() { ApiFault("status 500", "error sending variables: HTTP Status Code: 500"); }
void ApiCutResponse() { ApiFault("cut", "error sending variables:"); }
// Over HTTPS, a certificate of the trusted authority for another host: the agent
// does not talk to it, and talks again once the right certificate is back.
void ApiWrongCertificateName() {
  ApiOutage([](Rig& rig) { rig.api().SetFault("wrong-name"); },
            "/variables\": SSL: no alternative certificate subject name matches",
            [](Rig& rig) { rig.api().SetFault("none"); }, RigOptions{.tls = true});
}

// Nobody listening on the API's port, then the API back on it.
void ApiRefusing() {
  ApiOutage([](Rig& rig) { rig.api().Stop(); },
            "error sending variables:", [](Rig& rig) { rig.api().Start(); });
}

// Answers that take seconds: INFO collection does not wait for them, and the
// changes made meanwhile all reach the API later, none lost.
void ApiSlow() {
  Rig rig;
  Process& agent = StartWorkingAgent(rig, {"-vars-freq", "1"});
  ASSERT_TRUE(rig.api().WaitFor("PUT", kVariablesPath));
  rig.api().SetFault("slow 3000");
  ChangeMaxmemory(rig, 1000001);
  // Telemetry of later ticks comes while the upload waits for its answer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitForRedisTelemetry(rig));
  ChangeMaxmemory(rig, 1000002);
  rig.api().SetFault("none");
  EXPECT_TRUE(rig.api().WaitFor(VariablesAccepted(1000002)));
  EXPECT_GE(rig.api().Count(VariablesAccepted(1000001)), 1u);
  EXPECT_TRUE(WaitUntil(agent, [&] {
    return rig.api().Count(EventOf("Redis Configuration Change")) >= 2;
  })) << "a configuration change event was lost";
  EXPECT_EQ(Loud(agent, "error sending"), 0u);
}

// A sniffer sending `extra` to the agent's link socket.
std::unique_ptr<Process> StartSniffer(Rig& rig, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-socket", SnifferSocket(rig), "-text-bytes", "40"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(e2e::Built("qm-sniffer"), args,
                                   Process::Options{.name = "qm-sniffer"});
}

// An upload of query samples that the API accepted.
bool SamplesAccepted(const Json& r) {
  return StandinApi::Is("POST", "/v2/queries/samples")(r) && r.value("status", 0) == 200;
}

// --- the aggregator ------------------------------------------------------------

// No aggregator listening: the kernel refuses the datagrams; the agent goes on,
// and telemetry arrives once a socket is there again.
void AggregatorAbsent() {
  Rig rig;
  Process& agent = StartWorkingAgent(rig);
  rig.CloseAggregator();
  WaitTicks(agent);
  rig.ReopenAggregator();
  EXPECT_TRUE(WaitForRedisTelemetry(rig));
  EXPECT_LE(Loud(agent, "refused"), 1u);
}

// --- the sibling agents ---------------------------------------------------------

// Garbage in the shared fault directory: each file is reported at most once and removed;
// a sibling's real fault afterwards is still acknowledged.
void SiblingGarbage() {
  Rig rig;
  Process& agent = StartWorkingAgent(rig, {"-fault-duration", "2s"});
  const std::string dir = rig.LogDir();
  const std::pair<std::string, std::string> garbage[] = {
      {"qm-sibling-metrics-1.fault", "{\"start\": "},
      {"qm-sibling-metrics-2.fault", std::string("\0\xff\xfe binary\n", 12)},
      {"qm-sibling-metrics-3.fault", ""},
      {"qm-sibling-metrics-4.fault", "[1, 2, 3]\n"},
      {"qm-sibling-metrics-5.fault", std::string(2 << 20, '{')},  // above the size cap
  };
  for (const auto& [name, content] : garbage) std::ofstream(dir + "/" + name) << content;
  // One warning per pass: it names the file when it is the only one skipped,
  // else counts them and names the first.
  ASSERT_TRUE(agent.WaitForLine(Stream::kErr, [&](std::string_view l) {
    return l.find("[WARN]") != std::string_view::npos &&
           l.find("qm-sibling-metrics-") != std::string_view::npos;
  }));
  // Removed a little more than five seconds after they were first seen.
  ASSERT_TRUE(WaitUntil(agent, [&] {
    return std::none_of(std::begin(garbage), std::end(garbage), [&](const auto& g) {
      return std::filesystem::exists(dir + "/" + g.first);
    });
  })) << "garbage fault files left behind";
  for (const auto& [name, content] : garbage) {
    EXPECT_LE(Loud(agent, name), 1u) << name;
  }
  const Json event = {{"start", static_cast<std::uint32_t>(telemetry::Now())},
                      {"uuid", "0123456789abcdef0123456789abcdef"},
                      {"host", e2e::kHostId},
                      {"type", "Sibling Server Stall"},
                      {"level", "warn"}};
  const std::string path = dir + "/qm-sibling-metrics-0123456789abcdef0123456789abcdef.fault";
  std::ofstream(path + ".tmp") << event.dump() << "\n";
  std::filesystem::rename(path + ".tmp", path);
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "acknowledged fault"));
  EXPECT_TRUE(agent.WaitForText(Stream::kErr, "fault high-alert period ended"));
}

// A sniffer that sends garbage after its samples: that connection ends with one
// warning, the samples before it are kept, and the next sniffer is served.
void SnifferGarbage() {
  Rig rig;
  Process& agent = StartWorkingAgent(rig);
  // The link is opened before the Redis bootstrap, so it is there by now.
  if (!std::filesystem::exists(SnifferSocket(rig))) {
    GTEST_SKIP() << "this agent opens no link for the sniffer";
  }
  for (int i = 1; i <= 3; ++i) {
    auto sniffer = StartSniffer(rig, {"-count", "4", "-garbage"});
    ASSERT_TRUE(agent.WaitForCount(Stream::kErr, "error reading sample:", i));
    auto ended = sniffer->Wait();
    ASSERT_TRUE(ended) << "the agent kept the broken connection open";
  }
  auto sniffer = StartSniffer(rig, {"-count", "7", "-close"});
  auto uploaded = [&] {
    std::size_t n = 0;
    for (const Json& r : rig.api().Requests()) {
      if (SamplesAccepted(r) && r["body"].is_array()) n += r["body"].size();
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil(agent, [&] { return uploaded() >= 19; }));
  EXPECT_EQ(uploaded(), 19u);
  // One warning per broken connection. The last sniffer's end of stream is
  // warned about too ("error reading sample: EOF"), so only decode errors count.
  EXPECT_EQ(Loud(agent, "error reading sample: recstream:"), 3u);
}

// --- the log directory -----------------------------------------------------------

// A small tmpfs mounted over the rig's log directory, lazily unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ =
        ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills what is left with one file, to the last byte, then the room left in the
  // last page of `also` (a file being written), which takes bytes without more
  // space.
  void Fill(const std::string& also) {
    FillFile(dir_ + "/filler");
    FillFile(also);
  }
  void Free() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  static void FillFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::string chunk(4096, '#');
    for (std::size_t size = chunk.size(); size > 0;) {
      if (::write(fd, chunk.data(), size) <= 0) size /= 2;
    }
    ::close(fd);
  }

  std::string dir_;
  bool mounted_ = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log directory's disk full: the agent keeps collecting and sending, and its
// log takes lines again once there is room.
void LogDiskFull() {
  Rig rig;
  SmallDisk disk(rig.LogDir());
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Process& agent = rig.StartAgent({"-log-type", "file", "-log-level", "6"});
  const std::string log = rig.LogDir() + "/qm-redis-metrics_7.log";
  ASSERT_TRUE(WaitForRedisTelemetry(rig));
  auto ticksInLog = [&] {
    const std::string text = ReadFile(log);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("INFO tick", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  disk.Fill(log);
  const std::size_t logged = ticksInLog();
  // Collection and telemetry go on while nothing can be logged.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitForRedisTelemetry(rig));
  EXPECT_EQ(ticksInLog(), logged) << "lines logged on a full disk";
  disk.Free();
  // The log is silent on standard error: telemetry is the clock here.
  for (int i = 0; i < 60 && ticksInLog() < logged + 3; ++i) ASSERT_TRUE(WaitForRedisTelemetry(rig));
  EXPECT_GE(ticksInLog(), logged + 3) << "logging did not resume";
  EXPECT_FALSE(agent.Wait(0ms)) << "the agent ended";
}

struct Scenario {
  const char* name;
  void (*run)();
};

const Scenario kScenarios[] = {
    {"RedisKilled", RedisKilled},
    {"RedisFrozen", RedisFrozen},
    {"RedisLoading", RedisLoading},
    {"RedisNoAuth", RedisNoAuth},
    {"RedisPasswordChanged", RedisPasswordChanged},
    {"ApiRefusing", ApiRefusing},
    {"ApiStatus500", ApiStatus500},
    {"ApiSlow", ApiSlow},
    {"ApiCutResponse", ApiCutResponse},
    {"ApiWrongCertificateName", ApiWrongCertificateName},
    {"AggregatorAbsent", AggregatorAbsent},
    {"SiblingGarbage", SiblingGarbage},
    {"SnifferGarbage", SnifferGarbage},
    {"LogDiskFull", LogDiskFull},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Faults : public ::testing::TestWithParam<Scenario> {};

TEST_P(Faults, AgentRidesOut) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Scenarios, Faults, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::reliability
