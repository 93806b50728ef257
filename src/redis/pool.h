// Pool: a small set of open Redis connections lent to the agent's tasks.
//
// Get always returns a Conn: a pooled connection, or an error connection whose
// every operation returns the reason nothing could be lent. Closing (or
// destroying) a pooled connection gives it back: the pool undoes open
// transactions, watches and subscriptions on it, reads what is still pending, and
// keeps it idle or closes it (closes it when left on a database other than 0). Lending is last-in first-out; idle connections
// expire and are evicted oldest first.
//
// The settings are fixed when the pool is made (PoolOptions). Get, ActiveCount,
// Close and giving back are safe from any thread; the pool's lock is never held
// while dialling, testing, closing or talking to a connection. The pool must
// outlive every connection it lent.
//
// Usage:
//
//   redis::Pool pool({.Dial = [] { return redis::Dial("tcp", "127.0.0.1:6379"); },
//                     .MaxIdle = 3,
//                     .IdleTimeout = std::chrono::minutes(4)});
//   {
//     redis::ConnPtr conn = pool.Get();  // never null: failures come back from its calls
//     Result<std::string> info = redis::String(conn->Do("INFO"));
//     if (!info) return Fail(info.error());
//   }  // the connection goes back to the pool here
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "redis/conn.h"

namespace qm::redis {

// "kvlink: connection pool exhausted": MaxActive connections are open already.
const Error& ErrPoolExhausted();

using PoolTimePoint = std::chrono::system_clock::time_point;

// What a Pool is made with. Every field may stay at its zero value.
struct PoolOptions {
  // Makes a new connection. Empty: every Get fails with "kvlink: pool has no dial
  // function".
  std::function<Result<ConnPtr>()> Dial{};
  // Check of an idle connection before it is lent, given the time it was last given
  // back; an error discards that connection. Empty: no check.
  std::function<Status(Conn&, PoolTimePoint)> TestOnBorrow{};
  // The most idle connections kept; 0 keeps none.
  int MaxIdle = 0;
  // The most open connections (lent, idle and being dialled); 0 is no limit.
  int MaxActive = 0;
  // Idle connections older than this are closed at the next Get; 0 never expires.
  std::chrono::nanoseconds IdleTimeout{0};
  // When nothing is idle but a connection is lent out (or being dialled), how long
  // Get waits for one to come back before it dials another. Tasks that each hold a
  // connection for a moment can so share one; 0: never waits.
  std::chrono::nanoseconds LentWait{0};
  // The clock for idle time stamps and expiry; empty means the system clock.
  std::function<PoolTimePoint()> nowFunc{};
};

class Pool {
 public:
  using TimePoint = PoolTimePoint;

  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the idle connections (as Close).
  ~Pool();

  // Lends a connection: the newest idle one that passes TestOnBorrow, else (after
  // up to LentWait for one to come back) a new one.
  ConnPtr Get();
  // Open connections: lent, idle and being dialled.
  int ActiveCount();
  // Closes the idle connections and refuses later Gets; lent connections are
  // closed when they come back. Always succeeds.
  Status Close();

 private:
  friend class PooledConnection;
  struct IdleConn {
    ConnPtr c;
    TimePoint t;
  };

  TimePoint Now() const;
  // An idle connection that passes the borrow test, else a new one.
  Result<ConnPtr> TakeIdleOrDial();
  // The newest idle connection that passes the borrow test; fails when none does.
  // Called and returns with `lock` (on mu_) held; drops it while testing.
  Result<ConnPtr> TakeIdle(std::unique_lock<std::mutex>& lock);
  Status GiveBack(ConnPtr c, bool force_close);

  const PoolOptions options_;
  std::mutex mu_;                       // guards the three fields below
  std::condition_variable given_back_;  // an idle connection came, or the pool closed
  bool closed_ = false;
  int active_ = 0;
  std::list<IdleConn> idle_;  // front: most recently given back
};

// The connection Get hands out while lent. Public so tests and callers can name
// it; obtain one only through Pool::Get.
class PooledConnection final : public Conn {
 public:
  PooledConnection(Pool* p, ConnPtr c) : p_(p), c_(std::move(c)) {}
  ~PooledConnection() override { (void)Close(); }

  // Gives the connection back; later calls do nothing and return success.
  Status Close() override;
  Response DoArgs(std::string_view command, std::span<const Arg> args) override;
  std::optional<Error> Err() override { return c_->Err(); }
  bool Quiet() override { return c_->Quiet(); }
  Status Flush() override { return c_->Flush(); }
  Response Receive() override { return c_->Receive(); }
  Response ReceiveWithin(const ReplyReader::Limits& limits) override {
    return c_->ReceiveWithin(limits);
  }
  Status SendArgs(std::string_view command, std::span<const Arg> args) override;

  // The tracked state bits (kWatchState ...).
  int state() const { return state_; }

 private:
  void Track(std::string_view command, std::span<const Arg> args);

  Pool* p_;
  ConnPtr c_;
  int state_ = 0;
  bool given_back_ = false;
};

// A connection that holds one error and does nothing else: Do and Receive return
// a nil reply with it; Close, Err, Flush and Send return it.
class ErrorConnection final : public Conn {
 public:
  explicit ErrorConnection(Error err) : err_(std::move(err)) {}
  Status Close() override { return Fail(err_); }
  Response DoArgs(std::string_view, std::span<const Arg>) override { return {Reply(), err_}; }
  std::optional<Error> Err() override { return err_; }
  bool Quiet() override { return false; }
  Status Flush() override { return Fail(err_); }
  Response Receive() override { return {Reply(), err_}; }
  Response ReceiveWithin(const ReplyReader::Limits&) override { return {Reply(), err_}; }
  Status SendArgs(std::string_view, std::span<const Arg>) override { return Fail(err_); }

 private:
  Error err_;
};

}  // namespace qm::redis
