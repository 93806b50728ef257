// pulsecast: the shared multi-subscriber ticker that drives the agent's periodic
// tasks.
//
// One periodic timer, aligned to `offset` within its `interval`, offers every tick
// to every subscriber queue without ever waiting: a subscriber whose queue (of
// capacity 1) still holds the previous tick loses this one, and the loss is
// counted in Dropped(). One slow task thus never delays the clock of the others.
// A subscriber may leave the ticks it would ignore to a rule of its queue
// (IdleTicks, base/tick_chan.h); such a tick is consumed, not dropped.
//
// Timeline: NewTicker returns at once; a thread owned by the ticker waits until the
// aligned start (AlignedStart), then ticks every `interval` from there on, the first
// tick one interval after the start. Ticks carry the wall-clock time they fired at.
// Stop ends it, and destroying the ticker stops it and joins its thread; the agent
// never stops its ticker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tick_chan.h"

namespace qm::services {

// A subscriber's queue; see base/tick_chan.h for the rule of ticks it ignores.
using TickChan = qm::TickChan;

// The instant the periodic timer of NewTicker(interval, offset) starts when the
// ticker is created at `now`: the next instant whose Unix nanoseconds modulo
// `interval` equal `offset` (a full interval later when `offset` == `interval`
// and `now` is on a multiple); `now` itself when `offset` is negative.
// `interval` must be positive.
std::chrono::system_clock::time_point AlignedStart(std::chrono::system_clock::time_point now,
                                                   std::chrono::nanoseconds interval,
                                                   std::chrono::nanoseconds offset);

class Ticker {
 public:
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Stops the ticker and waits for its thread to end.
  ~Ticker() = default;

  // A new queue that every later tick is offered to. Subscriptions are never
  // removed: a queue nobody reads any more adds one dropped tick per tick.
  std::shared_ptr<TickChan> Subscribe();

  // Stops the timer; before the aligned start it keeps the timer from ever
  // starting. Never blocks; later calls do nothing.
  void Stop();

  // Total (tick, subscriber) deliveries skipped because the queue was full.
  // Never blocks: a subscriber's idle-tick rule, which runs on the ticker's
  // thread while it offers a tick, may read it.
  std::int64_t Dropped() const;

 private:
  friend std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds interval,
                                           std::chrono::nanoseconds offset,
                                           std::string_view thread_name);
  Ticker() = default;
  void Loop(std::stop_token stop, std::chrono::nanoseconds interval,
            std::chrono::nanoseconds offset);
  void Deliver(std::chrono::system_clock::time_point t);

  // Guards chans_; the tick loop holds it only while offering.
  std::mutex mux_;
  std::vector<std::shared_ptr<TickChan>> chans_;
  std::atomic<std::int64_t> dropped_{0};

  // Last member: destroyed first, so the thread ends before what it uses.
  std::jthread thread_;
};

// A ticker of period `interval` (> 0; throws std::invalid_argument otherwise)
// aligned as AlignedStart says; its thread is named `thread_name` (base/thread_name.h).
std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds offset,
                                  std::string_view thread_name = "ticker");

}  // namespace qm::services
