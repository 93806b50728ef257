// The clients collector against a real redis-server, driven by injected ticks:
// connections named by the test counted by name, a client that stops reading a
// large reply reported once, and a server with more clients than the maximum
// skipped with one log line.
#include "collect/clients_collector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "collect/client_list_replies.h"
#include "redis/connect.h"
#include "redis/convert.h"
#include "support/redis_server.h"
#include "support/stderr_capture.h"
#include "support/ticks.h"

namespace qm::collect {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kClientsHost = 5151;

class ClientsTask {
 public:
  ClientsTask(const std::string& address, ClientsCollectorOptions options)
      : pool_({.Dial = [address]() { return redis::Dial("tcp", address); }, .MaxIdle = 1}),
        collector_(pool_, ticks_, WithTestFields(options), {.Samples = samples, .Events = events}),
        task_([this](std::stop_token stop) { collector_.Run(stop); }) {}
  ~ClientsTask() {
    task_.request_stop();
    task_.join();
  }

  // Ticks one period after the last tick; returns once the task has taken it.
  void Tick() {
    now_ += 1s;
    ASSERT_TRUE(testing::OfferTick(ticks_, now_));
  }

  telemetry::Sample TickForSample() {
    Tick();
    telemetry::Sample s;
    EXPECT_EQ(samples.RecvFor(30s, s), RecvStatus::kOk) << "no sample from the read";
    return s;
  }

  std::vector<api::Event> TakeEvents() {
    std::vector<api::Event> out;
    api::Event e;
    while (events.TryRecv(e) == RecvStatus::kOk) out.push_back(e);
    return out;
  }

  Chan<telemetry::Sample> samples{20};
  Chan<api::Event> events{20};

 private:
  static ClientsCollectorOptions WithTestFields(ClientsCollectorOptions o) {
    o.Period = 1s;
    o.HostID = kClientsHost;
    return o;
  }

  redis::Pool pool_;
  services::TickChan ticks_{0};
  system_clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  ClientsCollector collector_;
  std::jthread task_;
};

redis::ConnPtr Connect(const testing::RedisServer& server, std::string_view name = "") {
  auto c = redis::Dial("tcp", server.address());
  EXPECT_TRUE(c) << c.error().message();
  if (c && !name.empty()) {
    EXPECT_FALSE((*c)->Do("CLIENT", "SETNAME", name).err);
  }
  return std::move(*c);
}

TEST(ClientsCollector, NamedConnectionsTopNamesAndOther) {
  testing::RedisServer server;
  // app-<k> holds k + 1 connections, k = 0 .. 23: 300 in all; the 20 largest names
  // are app-4 .. app-23.
  std::vector<redis::ConnPtr> conns;
  for (int k = 0; k < 24; ++k) {
    for (int i = 0; i <= k; ++i) conns.push_back(Connect(server, fmt::format("app-{}", k)));
  }
  ASSERT_EQ(conns.size(), 300u);
  ClientsTask task(server.address(), {});
  const telemetry::Sample s = task.TickForSample();
  EXPECT_EQ(s.Host, kClientsHost);
  const double listed = s.Get("redis.status.clients_listed").Value;
  EXPECT_EQ(listed, 301);  // and the collector's own connection
  double shown = 0;
  for (int k = 4; k < 24; ++k) {
    const std::string name = fmt::format("redis.status.clients_by_name.app_{}", k);
    EXPECT_EQ(s.Get(name).Value, k + 1) << name;
    shown += k + 1;
  }
  EXPECT_FALSE(s.Has("redis.status.clients_by_name.app_3"));
  EXPECT_EQ(s.Get("redis.status.clients_by_name._other").Value, listed - shown);
  EXPECT_EQ(listed - shown, 1 + 2 + 3 + 4 + 1);
  EXPECT_EQ(s.GetMatches("redis.status.clients_by_name.%").size(), 21u);
  EXPECT_EQ(s.Get("redis.status.clients_idle").Value, 0);
  EXPECT_EQ(s.Get("redis.status.clients_qbuf_max").Value, 26);  // its own CLIENT LIST
  EXPECT_TRUE(task.TakeEvents().empty());
}

// A raw socket that pipelines GETs of a large value and never reads.
class StuckReader {
 public:
  StuckReader(const testing::RedisServer& server, int gets) {
    auto c = redis::Dial("tcp", server.address());
    EXPECT_TRUE(c);
    conn_ = std::move(*c);
    EXPECT_TRUE(conn_->Send("CLIENT", "SETNAME", "stuck-reader").has_value());
    for (int i = 0; i < gets; ++i) (void)conn_->Send("GET", "big");
    EXPECT_TRUE(conn_->Flush());
  }

 private:
  redis::ConnPtr conn_;
};

// The output buffer of the client named `name`, as the server lists it.
std::int64_t OutputBuffer(redis::Conn& admin, std::string_view name) {
  Result<std::string> text = redis::String(admin.Do("CLIENT", "LIST"));
  if (!text) return -1;
  ClientListScanner scan(*text);
  while (std::optional<ClientLine> c = scan.Next()) {
    if (c->name == name) return c->omem;
  }
  return -1;
}

TEST(ClientsCollector, StuckReaderGivesOneBufferEvent) {
  testing::RedisServer server;
  redis::ConnPtr admin = Connect(server);
  ASSERT_FALSE(admin->Do("SET", "big", std::string(256 * 1024, 'v')).err);
  ClientsTask task(server.address(), {.BufferLimit = 2 << 20});
  (void)task.TickForSample();
  EXPECT_TRUE(task.TakeEvents().empty());

  StuckReader stuck(server, 100);  // 25 MiB of replies, most of them held by the server
  for (int i = 0; i < 100 && OutputBuffer(*admin, "stuck-reader") <= (4 << 20); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(OutputBuffer(*admin, "stuck-reader"), 4 << 20);

  const telemetry::Sample s = task.TickForSample();
  EXPECT_GT(s.Get("redis.status.clients_omem_max").Value, 4 << 20);
  EXPECT_GE(s.Get("redis.status.clients_omem_total").Value,
            s.Get("redis.status.clients_omem_max").Value);
  std::vector<api::Event> events = task.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "Redis Client Buffer Growing");
  EXPECT_EQ(events[0].Host, kClientsHost);
  EXPECT_TRUE(events[0].Message.starts_with("client stuck-reader at 127.0.0.1:"))
      << events[0].Message;
  EXPECT_TRUE(events[0].Message.ends_with("above 2.0 MiB, last command get")) << events[0].Message;
  EXPECT_NE(events[0].Meta.find("\"cmd\":\"get\""), std::string::npos) << events[0].Meta;

  // Still stuck on the next reads: no second event.
  (void)task.TickForSample();
  (void)task.TickForSample();
  EXPECT_TRUE(task.TakeEvents().empty());
}

TEST(ClientsCollector, BufferLimitFromTheServer) {
  // The normal class's soft limit, 2 MiB (the client is closed only after an hour
  // above it), is the limit; half the hard limit, 32 MiB, is above it.
  testing::RedisServer server(
      {.extra_args = {"--client-output-buffer-limit", "normal 67108864 2097152 3600"}});
  redis::ConnPtr admin = Connect(server);
  ASSERT_FALSE(admin->Do("SET", "big", std::string(256 * 1024, 'v')).err);
  ClientsTask task(server.address(), {});
  (void)task.TickForSample();
  StuckReader stuck(server, 100);
  for (int i = 0; i < 100 && OutputBuffer(*admin, "stuck-reader") <= (4 << 20); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(OutputBuffer(*admin, "stuck-reader"), 4 << 20);
  (void)task.TickForSample();
  std::vector<api::Event> events = task.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].Message.find("above 2.0 MiB"), std::string::npos) << events[0].Message;
}

TEST(ClientsCollector, TooManyClientsSkipsWithOneLogLine) {
  testing::RedisServer server;
  std::vector<redis::ConnPtr> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(Connect(server));
  testing::StderrCapture capture;
  {
    ClientsTask task(server.address(), {.MaxClients = 5});
    task.Tick();
    ASSERT_TRUE(capture.WaitFor("client list skipped: "));
    task.Tick();
    task.Tick();
    task.Tick();  // taken once the read of the tick before is done
    telemetry::Sample s;
    EXPECT_EQ(task.samples.TryRecv(s), RecvStatus::kEmpty);

    // Down to the collector's connection and one to watch the count with.
    conns.clear();
    redis::ConnPtr watch = Connect(server);
    for (int i = 0; i < 100; ++i) {
      Result<std::string> info = redis::String(watch->Do("INFO", "clients"));
      if (info && ConnectedClients(*info) <= 2) break;
      std::this_thread::sleep_for(20ms);
    }
    (void)task.TickForSample();
  }
  const std::string log = capture.Take();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("client list skipped: ", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("connected clients, above redis-clients-max 5"), std::string::npos) << log;
  EXPECT_NE(log.find("client list read again"), std::string::npos) << log;
}

}  // namespace
}  // namespace qm::collect
