// The watched-key collector against a real redis-server, driven by injected ticks:
// lengths of each type, a stream's consumer groups whose lag and pending count grow
// and shrink, a key of another database, a key made anew as another type, a
// missing key, and an ACL whose key patterns leave keys out.
#include "collect/keys_collector.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "redis/connect.h"
#include "support/redis_server.h"
#include "support/ticks.h"

namespace qm::collect {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

using KeyValues = std::map<std::string, double>;

redis::PoolOptions WatcherPool(const testing::RedisServer& server, std::string user = "",
                           std::string password = "") {
  return {.Dial = [address = server.address(), user, password]() -> Result<redis::ConnPtr> {
            auto c = redis::Dial("tcp", address);
            if (c && !user.empty()) {
              if (auto ok = (*c)->Do("AUTH", user, password); ok.err) return Fail(*ok.err);
            }
            return c;
          },
          .MaxIdle = 1};
}

class KeysTask {
 public:
  KeysTask(redis::PoolOptions pool, const std::string& keys)
      : pool_(std::move(pool)),
        collector_(pool_, ticks_,
                   {.Period = 1s, .HostID = 77, .RefusedRetry = 1h, .Keys = *ParseWatchedKeys(keys)},
                   {.Samples = samples_}),
        task_([this](std::stop_token stop) { collector_.Run(stop); }) {}
  ~KeysTask() {
    ticks_.Close();
    task_.join();
  }

  // Ticks one second after the last tick and returns the read's specimens.
  KeyValues Tick() {
    now_ += 1s;
    EXPECT_TRUE(testing::OfferTick(ticks_, now_));
    std::optional<telemetry::Sample> s = samples_.Recv();
    EXPECT_TRUE(s);
    KeyValues out;
    if (s) {
      EXPECT_EQ(s->Host, 77u);
      for (const telemetry::Specimen& sp : s->Points) out[sp.Name] = sp.Value;
    }
    return out;
  }

  redis::Pool& pool() { return pool_; }

 private:
  redis::Pool pool_;
  services::TickChan ticks_{0};
  Chan<telemetry::Sample> samples_{20};
  system_clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  KeysCollector collector_;
  std::jthread task_;
};

class KeysCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = redis::Dial("tcp", server_.address());
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    Run({"RPUSH", "jobs", "a", "b", "c"});
    Run({"SADD", "tags", "x", "y"});
    Run({"ZADD", "ranks", "1", "a"});
    Run({"SET", "blob", "12345"});
    for (int i = 0; i < 5; ++i) Run({"XADD", "events", "*", "n", std::to_string(i)});
    Run({"XGROUP", "CREATE", "events", "workers", "0"});
    Run({"XREADGROUP", "GROUP", "workers", "w1", "COUNT", "2", "STREAMS", "events", ">"});
    Run({"SELECT", "2"});
    Run({"HSET", "orders", "a", "1", "b", "2"});
    Run({"SELECT", "0"});
  }

  redis::Reply Run(std::vector<std::string> args) {
    std::vector<redis::Arg> rest(args.begin() + 1, args.end());
    redis::Response r = conn_->DoArgs(args.front(), rest);
    EXPECT_TRUE(r.ok()) << args.front() << ": " << (r.err ? r.err->message() : "");
    return r.reply;
  }

  testing::RedisServer server_;
  redis::ConnPtr conn_;
};

TEST_F(KeysCollectorTest, LengthsAndStreamGroupsFollowTheKeys) {
  KeysTask task(WatcherPool(server_), "jobs, tags, ranks, blob, events, 2/orders, gone");
  EXPECT_EQ(task.Tick(), (KeyValues{{"redis.status.key_jobs.length", 3},
                                 {"redis.status.key_tags.length", 2},
                                 {"redis.status.key_ranks.length", 1},
                                 {"redis.status.key_blob.length", 5},
                                 {"redis.status.key_events.length", 5},
                                 {"redis.status.key_events.group_workers.pending", 2},
                                 {"redis.status.key_events.group_workers.lag", 3},
                                 {"redis.status.key_db2_orders.length", 2}}));

  // The lag grows with new entries; reading and acknowledging shrink both.
  for (int i = 0; i < 4; ++i) Run({"XADD", "events", "*", "n", "more"});
  KeyValues v = task.Tick();
  EXPECT_EQ(v["redis.status.key_events.group_workers.lag"], 7);
  EXPECT_EQ(v["redis.status.key_events.length"], 9);
  redis::Reply read = Run({"XREADGROUP", "GROUP", "workers", "w1", "COUNT", "6", "STREAMS", "events", ">"});
  std::vector<std::string> ack = {"XACK", "events", "workers"};
  for (const redis::Reply& entry : read.elements()[0].elements()[1].elements()) {
    ack.push_back(entry.elements()[0].str());
  }
  Run(ack);
  v = task.Tick();
  EXPECT_EQ(v["redis.status.key_events.group_workers.lag"], 1);
  EXPECT_EQ(v["redis.status.key_events.group_workers.pending"], 2);

  // A key made anew as another type reads right on the same tick; a key gone
  // sends nothing.
  Run({"DEL", "jobs", "tags"});
  Run({"HSET", "jobs", "f1", "1", "f2", "2", "f3", "3", "f4", "4"});
  v = task.Tick();
  EXPECT_EQ(v["redis.status.key_jobs.length"], 4);
  EXPECT_EQ(v.count("redis.status.key_tags.length"), 0u);

  // The pool's connection went back on database 0: another borrower reads there.
  redis::ConnPtr next = task.pool().Get();
  EXPECT_EQ(next->Do("EXISTS", "orders").reply, redis::Reply::Integer(0));
  EXPECT_EQ(next->Do("EXISTS", "blob").reply, redis::Reply::Integer(1));
}

TEST_F(KeysCollectorTest, KeysAnAclLeavesOutAreSkipped) {
  Run({"ACL", "SETUSER", "watcher", "on", ">watch-pass", "+type", "+llen", "+strlen", "+select",
       "+xlen", "+xinfo|groups", "~jobs", "~events"});
  KeysTask task(WatcherPool(server_, "watcher", "watch-pass"), "jobs, blob, events");
  const KeyValues v = task.Tick();
  EXPECT_EQ(v, (KeyValues{{"redis.status.key_jobs.length", 3},
                       {"redis.status.key_events.length", 5},
                       {"redis.status.key_events.group_workers.pending", 2},
                       {"redis.status.key_events.group_workers.lag", 3}}));
  // Granted later, the key reads from the next tick on.
  Run({"ACL", "SETUSER", "watcher", "~blob"});
  EXPECT_EQ(task.Tick()["redis.status.key_blob.length"], 5);
}

}  // namespace
}  // namespace qm::collect
