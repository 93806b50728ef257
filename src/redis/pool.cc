/*
 * Lends connections and takes them back, keeping the unused ones in a list ordered by when they
 * were returned. Get goes through TakeIdleOrDial, which tries TakeIdle, may wait for a return, and
 * only then dials; the result is wrapped in a PooledConnection that tracks the state its commands
 * leave behind. Closing that wrapper undoes what it can and hands the connection to GiveBack,
 * which keeps or closes it.
 */
#include "redis/pool.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace qm::redis {
namespace {

// Echoed after unsubscribing: when it comes back, every message that was still in
// flight has been read. Made once per process, from the cryptographic random
// source where it works.
const std::string& Sentinel() {
  static const std::string kSentinel = [] {
    std::string s(64, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size())) == 1) {
      return s;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string seed = "qm-redis-metrics pool unsubscribe marker " + std::to_string(ns);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(seed.data(), seed.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
  }();
  return kSentinel;
}

bool IsSelect(std::string_view command) {
  return command.size() == 6 && std::equal(command.begin(), command.end(), "SELECT", [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

bool SelectsDb0(std::span<const Arg> args) {
  if (args.empty()) return false;
  const Arg& db = args[0];
  switch (db.kind()) {
    // Text must be exactly "0": another spelling such as "00" counts as a different database,
    // which at worst closes a connection that could have been kept.
    case Arg::Kind::kText: return db.text() == "0";
    case Arg::Kind::kInteger: return db.integer() == 0;
    case Arg::Kind::kUnsigned: return db.unsigned_value() == 0;
    default: return false;
  }
}

}  // namespace

const Error& ErrPoolExhausted() {
  static const Error kErr("kvlink: connection pool exhausted");
  return kErr;
}

Pool::~Pool() { (void)Close(); }

Pool::TimePoint Pool::Now() const {
  return options_.nowFunc ? options_.nowFunc() : std::chrono::system_clock::now();
}

ConnPtr Pool::Get() {
  auto c = TakeIdleOrDial();
  if (!c) return std::make_unique<ErrorConnection>(c.error());
  return std::make_unique<PooledConnection>(this, std::move(*c));
}

int Pool::ActiveCount() {
  std::lock_guard lock(mu_);
  return active_;
}

Result<ConnPtr> Pool::TakeIdleOrDial() {
  // Fixed once, so a waiter that wakes but loses the connection to another thread waits only for
  // the rest of LentWait.
  const auto wait_until = std::chrono::steady_clock::now() + options_.LentWait;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail("kvlink: get on closed pool", ErrorKind::kClosed);
    if (Result<ConnPtr> c = TakeIdle(lock)) return c;
    // Nothing idle: wait a moment for a lent one rather than open another.
    const bool lent = active_ > 0;
    if (!lent || options_.LentWait.count() <= 0 ||
        !given_back_.wait_until(lock, wait_until, [&] { return closed_ || !idle_.empty(); })) {
      break;
    }
  }

  if (options_.MaxActive > 0 && active_ >= options_.MaxActive) return Fail(ErrPoolExhausted());

  // Reserved before the lock is dropped, so that Gets running during the dial count it: with
  // MaxActive 2 and one open, the next caller finds 2 and is refused. A failed dial gives the slot
  // back.
  ++active_;
  lock.unlock();
  Result<ConnPtr> c = options_.Dial ? options_.Dial() : Fail("kvlink: pool has no dial function");
  if (!c) {
    lock.lock();
    --active_;
    return Fail(c.error());
  }
  return c;
}

Result<ConnPtr> Pool::TakeIdle(std::unique_lock<std::mutex>& lock) {
  if (options_.IdleTimeout.count() > 0) {
    // `n` caps the passes at the starting size; emptiness is checked again because other threads
    // may change the list while the lock is dropped.
    for (std::size_t i = 0, n = idle_.size(); i < n && !idle_.empty(); ++i) {
      // The back is the oldest, so the first fresh one ends the search. An age equal to the limit
      // is expired: returned at 12:00 with 4 minutes allowed, it goes from 12:04 on.
      if (idle_.back().t + options_.IdleTimeout > Now()) break;
      ConnPtr c = std::move(idle_.back().c);
      idle_.pop_back();
      --active_;
      lock.unlock();
      (void)c->Close();
      c.reset();
      lock.lock();
    }
  }

  for (std::size_t i = 0, n = idle_.size(); i < n && !idle_.empty(); ++i) {
    IdleConn ic = std::move(idle_.front());
    idle_.pop_front();
    lock.unlock();
    const auto& test = options_.TestOnBorrow;
    if (!test || test(*ic.c, ic.t)) {
      lock.lock();
      return std::move(ic.c);
    }
    (void)ic.c->Close();
    ic.c.reset();
    lock.lock();
    --active_;
  }
  return Fail("kvlink: nothing idle");
}

Status Pool::GiveBack(ConnPtr c, bool force_close) {
  ConnPtr to_close;
  if (!c->Err() && !force_close) {
    std::lock_guard lock(mu_);
    if (!closed_) {
      idle_.push_front(IdleConn{std::move(c), Now()});
      // With MaxIdle 3 and three already idle, the oldest is closed; with MaxIdle 0 it is the one
      // just added.
      if (static_cast<int>(idle_.size()) > options_.MaxIdle) {
        to_close = std::move(idle_.back().c);
        idle_.pop_back();
      }
      given_back_.notify_all();
    } else {
      to_close = std::move(c);
    }
  } else {
    to_close = std::move(c);
  }
  if (to_close) {
    {
      std::lock_guard lock(mu_);
      --active_;
    }
    return to_close->Close();
  }
  return Ok();
}

Status Pool::Close() {
  std::list<IdleConn> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    closed_ = true;
    active_ -= static_cast<int>(idle.size());
  }
  // Wakes Gets waiting in TakeIdleOrDial, which then see closed_ and fail without waiting out
  // LentWait.
  given_back_.notify_all();
  for (IdleConn& ic : idle) (void)ic.c->Close();
  return Ok();
}

// Runs before the command is sent, so the state counts even when the call fails. A bit in both
// `set` and `clear` ends up cleared.
void PooledConnection::Track(std::string_view command, std::span<const Arg> args) {
  const CommandInfo ci = LookupCommandInfo(command);
  state_ = (state_ | ci.set) & ~ci.clear;
  if (IsSelect(command)) state_ = SelectsDb0(args) ? (state_ & ~kSelectState) : (state_ | kSelectState);
}

Response PooledConnection::DoArgs(std::string_view command, std::span<const Arg> args) {
  Track(command, args);
  return c_->DoArgs(command, args);
}

Status PooledConnection::SendArgs(std::string_view command, std::span<const Arg> args) {
  Track(command, args);
  return c_->SendArgs(command, args);
}

Status PooledConnection::Close() {
  if (given_back_) return Ok();
  given_back_ = true;
  // Later commands on this wrapper meet an error connection, not one that may already be lent to
  // another caller.
  ConnPtr c = std::exchange(c_, std::make_unique<ErrorConnection>(
                                    Error("kvlink: connection closed", ErrorKind::kClosed)));

  // DISCARD also drops the watches in Redis, so both bits clear without an UNWATCH.
  if (state_ & kMultiState) {
    (void)c->Send("DISCARD");
    state_ &= ~(kWatchState | kMultiState);
  } else if (state_ & kWatchState) {
    (void)c->Send("UNWATCH");
    state_ &= ~kWatchState;
  }
  if (state_ & kSubscribeState) {
    (void)c->Send("UNSUBSCRIBE");
    (void)c->Send("PUNSUBSCRIBE");
    const std::string& sentinel = Sentinel();
    (void)c->Send("ECHO", sentinel);
    (void)c->Flush();
    // Reads past queued messages until the echo arrives. An error leaves kSubscribeState set, and
    // a bit still set at the end, such as kSelectState, makes GiveBack close the connection.
    for (;;) {
      Response r = c->Receive();
      if (r.err) break;
      if (r.reply.is_bulk() && r.reply.str() == sentinel) {
        state_ &= ~kSubscribeState;
        break;
      }
    }
  }
  (void)c->Do("");
  (void)p_->GiveBack(std::move(c), state_ != 0);
  return Ok();
}

}  // namespace qm::redis
