/*
 * Drives the pool against a real redis-server, with each connection from the fixture's dial
 * wrapped so that its dial number and its closing land in a shared ledger. Options supplies that
 * dial and a clock which moves only when a test changes it, so idle time passes without sleeping.
 * Closing or dropping a handle from Get gives the connection back; only a real close reaches the
 * ledger. Tests compare ledger numbers, server-side ids and ActiveCount to see which connection
 * was lent, kept or closed. The pools are locals of the tests and so end before the fixture
 * members they refer to.
 */
#include "redis/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/redis_server.h"

namespace qm::redis {
namespace {

using namespace std::chrono_literals;
using qm::testing::RedisServer;

// The record of what happened to the connections a test pool dialled.
struct Ledger {
  // Guards both fields, since borrowers on several threads dial and close. Tests read dialled
  // without it only where no other thread is running.
  std::mutex mu;
  int dialled = 0;
  std::vector<int> closed;  // ids, in closing order

  // Returns a copy, so the comparison happens after the lock is released.
  std::vector<int> Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// A real connection that knows its dial number and notes its closing.
class TrackedConn final : public Conn {
 public:
  // The ledger is held by reference and must outlive the connection.
  TrackedConn(ConnPtr c, int id, Ledger& ledger) : c_(std::move(c)), id_(id), ledger_(ledger) {}
  // Each call adds an entry, so a connection closed twice would show as a repeated id and fail the
  // list comparisons. One destroyed without Close leaves no entry. The inner scope drops the lock
  // before the real close runs.
  Status Close() override {
    {
      std::lock_guard lock(ledger_.mu);
      ledger_.closed.push_back(id_);
    }
    return c_->Close();
  }
  Response DoArgs(std::string_view cmd, std::span<const Arg> args) override {
    return c_->DoArgs(cmd, args);
  }
  std::optional<Error> Err() override { return c_->Err(); }
  bool Quiet() override { return c_->Quiet(); }
  Status Flush() override { return c_->Flush(); }
  Response Receive() override { return c_->Receive(); }
  Response ReceiveWithin(const ReplyReader::Limits& l) override { return c_->ReceiveWithin(l); }
  Status SendArgs(std::string_view cmd, std::span<const Arg> args) override {
    return c_->SendArgs(cmd, args);
  }
  int id() const { return id_; }

 private:
  ConnPtr c_;
  int id_;
  Ledger& ledger_;
};

class PoolTest : public ::testing::Test {
 protected:
  // Options whose dial and clock are the fixture's, with the given limits.
  PoolOptions Options(int max_idle, int max_active = 0) {
    PoolOptions o;
    // A failed dial returns before the counter moves, so ids number the successful dials from 1.
    o.Dial = [this]() -> Result<ConnPtr> {
      auto c = Dial("tcp", server_.address());
      if (!c) return Fail(c.error());
      std::lock_guard lock(ledger_.mu);
      const int id = ++ledger_.dialled;
      return ConnPtr(std::make_unique<TrackedConn>(std::move(*c), id, ledger_));
    };
    // Reads now_ at each call, so a test ages idle connections by adding to it after the pool is
    // built.
    o.nowFunc = [this] { return now_; };
    o.MaxIdle = max_idle;
    o.MaxActive = max_active;
    return o;
  }

  // The server-side id of the connection behind `c`, to tell connections apart.
  static std::int64_t ClientId(Conn& c) {
    // The server keeps this id for the life of a connection and gives a new one to the next, so
    // equal ids mean the same connection even through different handles.
    Response r = c.Do("CLIENT", "ID");
    EXPECT_TRUE(r.ok());
    return r.reply.integer();
  }

  RedisServer server_;
  Ledger ledger_;
  Pool::TimePoint now_ = Pool::TimePoint() + 1000000s;
};

// With room for two idle, giving back 1, 2, 3 in turn pushes out 1. The next borrowers get 3, then
// 2, and no fourth dial happens. ActiveCount covers idle connections as well as lent ones: 3 while
// all are out, 2 once two lie idle.
TEST_F(PoolTest, LendsNewestFirstAndEvictsOldest) {
  Pool pool(Options(2));
  ConnPtr a = pool.Get(), b = pool.Get(), c = pool.Get();
  const auto id_b = ClientId(*b), id_c = ClientId(*c);
  EXPECT_EQ(pool.ActiveCount(), 3);
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(ledger_.Closed(), std::vector<int>({1}));  // A evicted
  EXPECT_EQ(pool.ActiveCount(), 2);
  ConnPtr first = pool.Get(), second = pool.Get();
  EXPECT_EQ(ClientId(*first), id_c);
  EXPECT_EQ(ClientId(*second), id_b);
  EXPECT_EQ(ledger_.dialled, 3);
}

TEST_F(PoolTest, MaxIdleZeroKeepsNothing) {
  Pool pool(Options(0));
  for (int i = 0; i < 3; ++i) {
    ConnPtr c = pool.Get();
    EXPECT_EQ(c->Do("PING").reply, Reply::Pong());
  }  // given back by the handle's destructor
  EXPECT_EQ(ledger_.dialled, 3);
  EXPECT_EQ(ledger_.Closed(), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(pool.ActiveCount(), 0);
}

TEST_F(PoolTest, IdleTimeoutAndTestOnBorrow) {
  struct Case {
    std::chrono::seconds age;
    bool test_fails;
    bool reused;
  };
  const Case cases[] = {
      {241s, false, false},  // expired: closed, a new one dialled
      {239s, false, true},   // fresh: tested and lent
      {239s, true, false},   // fails its test: closed, a new one dialled
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.age.count());
    PoolOptions options = Options(1);
    options.IdleTimeout = 240s;
    std::vector<Pool::TimePoint> tested;
    // Captures tested and the case by reference; both are declared before the pool and so outlive
    // it.
    options.TestOnBorrow = [&](Conn& c, Pool::TimePoint t) -> Status {
      tested.push_back(t);
      if (tc.test_fails) return Fail("stale");
      return c.Do("PING").ok() ? Ok() : Fail("ping failed");
    };
    Pool pool(std::move(options));
    const int before = ledger_.dialled;
    const auto returned_at = now_;
    // Dials the first connection and at once gives it back, stamped with the current now_.
    EXPECT_TRUE(pool.Get()->Close());
    now_ += tc.age;
    ConnPtr c = pool.Get();
    EXPECT_EQ(c->Do("PING").reply, Reply::Pong());
    // The first dial is always counted, so reuse means 1 and replacement means 2. Either way one
    // connection remains, because the rejected one has left the count.
    EXPECT_EQ(ledger_.dialled - before, tc.reused ? 1 : 2);
    EXPECT_EQ(pool.ActiveCount(), 1);
    if (tc.age < 240s) {
      // The test gets the time of the give-back, not the present time, and runs once: the
      // replacement dialled after a failed test is not tested itself. An expired connection is
      // closed without being tested.
      EXPECT_EQ(tested, std::vector<Pool::TimePoint>({returned_at}));
    } else {
      EXPECT_TRUE(tested.empty());
    }
  }
}

TEST_F(PoolTest, MaxActiveAndDialFailure) {
  Pool pool(Options(2, 2));
  ConnPtr a = pool.Get(), b = pool.Get();
  // Get returns a usable handle even with both slots taken; the error comes out of Do and Close.
  // The handle takes no slot, so the count stays 2.
  ConnPtr c = pool.Get();
  Response r = c->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "kvlink: connection pool exhausted");
  EXPECT_EQ(c->Close().error().message(), "kvlink: connection pool exhausted");
  EXPECT_EQ(pool.ActiveCount(), 2);
  // Giving one back makes it idle, and the next Get can lend it without going over the limit.
  a.reset();
  EXPECT_EQ(pool.Get()->Do("PING").reply, Reply::Pong());

  // Without a limit borrowing never fails for lack of room.
  Pool unlimited(Options(0));
  std::vector<ConnPtr> many;
  for (int i = 0; i < 5; ++i) many.push_back(unlimited.Get());
  for (auto& m : many) EXPECT_FALSE(m->Err());
  EXPECT_EQ(unlimited.ActiveCount(), 5);

  // A failed dial leaves the count as it was.
  const int port = qm::testing::FreeLoopbackPort();
  // Nothing listens on the port just found free, so the dial is refused. The slot must be released
  // again, or failed dials would use up MaxActive.
  Pool dead({.Dial = [port] { return Dial("tcp", "127.0.0.1:" + std::to_string(port)); }});
  ConnPtr d = dead.Get();
  ASSERT_TRUE(d->Err());
  EXPECT_NE(d->Err()->message().find("connection refused"), std::string::npos);
  EXPECT_EQ(dead.ActiveCount(), 0);
}

TEST_F(PoolTest, GivingBackTwiceAndUseAfterGivingBack) {
  Pool pool(Options(1));
  ConnPtr c = pool.Get();
  EXPECT_TRUE(c->Close());
  // The second Close succeeds but must not give the connection back again, or two borrowers could
  // be lent the same one. Later commands fail on the handle itself and never reach a connection
  // that may have a new borrower.
  EXPECT_TRUE(c->Close());
  Response r = c->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "kvlink: connection closed");
  EXPECT_EQ(c->Send("PING").error().message(), "kvlink: connection closed");
  EXPECT_EQ(pool.ActiveCount(), 1);
}

TEST_F(PoolTest, ClosingThePool) {
  Pool pool(Options(5));
  ConnPtr a = pool.Get(), b = pool.Get(), lent = pool.Get();
  a.reset();
  b.reset();
  EXPECT_EQ(pool.ActiveCount(), 3);
  EXPECT_TRUE(pool.Close());
  // Only idle connections are closed here. The lent one still counts until its handle goes, and is
  // then closed instead of kept.
  EXPECT_EQ(ledger_.Closed(), std::vector<int>({2, 1}));  // front (newest) first
  EXPECT_EQ(pool.ActiveCount(), 1);
  lent.reset();
  EXPECT_EQ(ledger_.Closed(), std::vector<int>({2, 1, 3}));
  EXPECT_EQ(pool.ActiveCount(), 0);
  Response r = pool.Get()->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "kvlink: get on closed pool");
}

// What a borrower leaves behind is undone on give-back, or the connection goes.
TEST_F(PoolTest, StateIsCleanedUpOnGiveBack) {
  Pool pool(Options(1));
  struct Case {
    const char* name;
    std::function<void(Conn&)> leave;
    bool kept;
  };
  // In each row kept says whether the pool should lend the same connection again after the
  // give-back.
  const std::vector<Case> cases = {
      {"open transaction",
       [](Conn& c) {
         // Were the transaction left open, the next borrower's EXEC would run this SET; the checks
         // after the give-back look for both.
         EXPECT_TRUE(c.Do("MULTI").ok());
         EXPECT_EQ(c.Do("SET", "tx", "1").reply, Reply::Status("QUEUED"));
       },
       true},
      {"watch then exec",
       [](Conn& c) {
         EXPECT_TRUE(c.Do("WATCH", "w").ok());
         EXPECT_TRUE(c.Do("MULTI").ok());
         EXPECT_TRUE(c.Do("EXEC").ok());
       },
       true},
      {"watch left open", [](Conn& c) { EXPECT_TRUE(c.Do("WATCH", "w").ok()); }, true},
      {"subscribed with messages in flight",
       [this](Conn& c) {
         // The three published messages may arrive ahead of any reply to the clean-up commands, so
         // the pool has to read past them to find its own.
         EXPECT_TRUE(c.Do("SUBSCRIBE", "ch").ok());
         EXPECT_TRUE(c.Do("PSUBSCRIBE", "p*").ok());
         auto other = Dial("tcp", server_.address());
         ASSERT_TRUE(other);
         for (int i = 0; i < 3; ++i) EXPECT_TRUE((*other)->Do("PUBLISH", "ch", i).ok());
       },
       true},
      {"pipelined replies unread",
       [](Conn& c) {
         // With these replies left unread, the next borrower's PING would be answered with "left".
         EXPECT_TRUE(c.Send("ECHO", "left"));
         EXPECT_TRUE(c.Send("ECHO", "over"));
       },
       true},
      {"monitor", [](Conn& c) { EXPECT_TRUE(c.Do("MONITOR").ok()); }, false},
      // A connection left on another database would answer the next borrower's
      // reads from it; one back on database 0 is as good as new.
      {"another database selected",
       [](Conn& c) {
         EXPECT_TRUE(c.Do("SELECT", 3).ok());
         EXPECT_TRUE(c.Do("SET", "tx", "db3").ok());
       },
       false},
      {"another database, then back on 0",
       [](Conn& c) {
         // Database numbers come as integer or text and the command in either case; the pool must
         // recognise all these forms.
         EXPECT_TRUE(c.Do("SELECT", "2").ok());
         EXPECT_TRUE(c.Do("select", "0").ok());
       },
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::int64_t id;
    {
      ConnPtr c = pool.Get();
      id = ClientId(*c);
      tc.leave(*c);
      // The cast gives access to state(), which is read after Close: zero means that the clean-up
      // left nothing behind.
      auto* pc = dynamic_cast<PooledConnection*>(c.get());
      ASSERT_NE(pc, nullptr);
      EXPECT_TRUE(pc->Close());
      EXPECT_EQ(pc->state() == 0, tc.kept);
    }
    ConnPtr next = pool.Get();
    // MaxIdle is 1, so a kept connection is the one lent next, while a dropped one forces a dial
    // and a new id.
    EXPECT_EQ(ClientId(*next) == id, tc.kept);
    // The next borrower sees a clean connection in step with its replies.
    EXPECT_EQ(next->Do("PING").reply, Reply::Pong());
    Response exec = next->Do("EXEC");
    ASSERT_TRUE(exec.err);
    EXPECT_EQ(exec.err->message(), "ERR EXEC without MULTI");
    EXPECT_EQ(next->Do("GET", "tx").reply, Reply());
  }
}

// Four threads share three slots, so a Get may find the pool exhausted, but need not. Each of the
// 400 attempts must end as served or exhausted; another error fails the test.
TEST_F(PoolTest, ConcurrentBorrowersRespectMaxActive) {
  Pool pool(Options(2, 3));
  std::atomic<int> over{0}, exhausted{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        ConnPtr c = pool.Get();
        if (pool.ActiveCount() > 3) ++over;
        Response r = c->Do("PING");
        if (r.ok()) {
          ++served;
        } else if (r.err->message() == "kvlink: connection pool exhausted") {
          ++exhausted;
        } else {
          ADD_FAILURE() << r.err->message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(served + exhausted, 400);
  EXPECT_GT(served.load(), 0);
  // All handles are gone by now, so only idle connections count, at most MaxIdle.
  EXPECT_LE(pool.ActiveCount(), 2);
}

// With LentWait, a borrower finding nothing idle waits for the lent connection
// instead of opening a second one; one that never comes back costs only the wait.
TEST_F(PoolTest, LentWaitSharesOneConnection) {
  PoolOptions o = Options(3);
  o.LentWait = 5s;
  Pool pool(o);
  ConnPtr held = pool.Get();
  const auto id = ClientId(*held);
  std::thread giver([&] {
    // Gives Get time to start waiting. If the give-back comes first, Get simply finds the
    // connection idle and the test still passes.
    std::this_thread::sleep_for(50ms);
    (void)held->Close();
  });
  ConnPtr shared = pool.Get();
  giver.join();
  EXPECT_EQ(ClientId(*shared), id);
  EXPECT_EQ(ledger_.dialled, 1);

  PoolOptions short_wait = Options(3);
  short_wait.LentWait = 100ms;
  Pool other(short_wait);
  ConnPtr kept = other.Get();
  ConnPtr second = other.Get();  // the first never comes back
  EXPECT_EQ(second->Do("PING").reply, Reply::Pong());
  EXPECT_EQ(other.ActiveCount(), 2);
  // One dial from the first pool and two from this one, the second of them made after the 100ms
  // wait ran out.
  EXPECT_EQ(ledger_.dialled, 3);
}

}  // namespace
}  // namespace qm::redis
