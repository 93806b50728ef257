/*
 * Runs one thread that sleeps to an aligned start and then, once per interval, offers the
 * wall-clock time to the subscribed queues under a lock. Subscribe may add queues from other
 * threads meanwhile. A stop request ends the sleep and with it the loop.
 */
#include "services/pulsecast.h"

#include <stdexcept>
#include <string>

#include "base/stop_wait.h"
#include "base/thread_name.h"

namespace qm::services {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

system_clock::time_point AlignedStart(system_clock::time_point now, nanoseconds interval,
                                      nanoseconds offset) {
  if (offset < nanoseconds(0)) return now;
  const nanoseconds r = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()) % interval;
  // With interval 10 and offset 3, r = 7 waits 10 - 7 + 3 = 6 and r = 1 waits 2.
  const nanoseconds wait = r > offset ? interval - r + offset : offset - r;
  return now + std::chrono::duration_cast<system_clock::duration>(wait);
}

std::shared_ptr<Ticker> NewTicker(nanoseconds interval, nanoseconds offset,
                                  std::string_view thread_name) {
  if (interval <= nanoseconds(0)) {
    throw std::invalid_argument("non-positive interval for NewTicker");
  }
  std::shared_ptr<Ticker> ticker(new Ticker());
  // The thread gets a raw pointer, since a shared one would let it keep its own ticker alive; the
  // destructor's join keeps the pointer valid.
  ticker->thread_ = std::jthread(
      [t = ticker.get(), interval, offset, name = std::string(thread_name)](std::stop_token stop) {
        NameThisThread(name);
        t->Loop(stop, interval, offset);
      });
  return ticker;
}

std::shared_ptr<TickChan> Ticker::Subscribe() {
  auto ch = std::make_shared<TickChan>(1);
  std::lock_guard lock(mux_);
  chans_.push_back(ch);
  return ch;
}

void Ticker::Stop() { thread_.request_stop(); }

std::int64_t Ticker::Dropped() const { return dropped_.load(std::memory_order_relaxed); }

void Ticker::Deliver(system_clock::time_point t) {
  // An idle-tick rule runs under this lock, so one that called Subscribe would deadlock.
  std::lock_guard lock(mux_);
  for (const auto& ch : chans_) {
    if (ch->Offer(t) != SendStatus::kOk) dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Ticker::Loop(std::stop_token stop, nanoseconds interval, nanoseconds offset) {
  // Align on the wall clock, then keep time on the steady clock so that clock
  // steps cannot bunch or stall ticks.
  const system_clock::time_point now = system_clock::now();
  steady_clock::time_point next = steady_clock::now() + (AlignedStart(now, interval, offset) - now);
  if (!SleepUntil(next, stop)) return;
  for (;;) {
    // Steps from the planned time, not the current one, so small delays do not add up: with
    // interval 1, a wake at 5.1 still plans 6.
    next += interval;
    if (!SleepUntil(next, stop)) return;
    Deliver(system_clock::now());
    // A thread that fell behind by whole periods skips them rather than firing a
    // burst of late ticks.
    const steady_clock::time_point late = steady_clock::now();
    while (next + interval <= late) next += interval;
  }
}

}  // namespace qm::services
