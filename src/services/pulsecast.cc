#include "services/pulsecast.h"

#include <stdexcept>

namespace qm::services {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

system_clock::time_point AlignedStart(system_clock::time_point now, nanoseconds interval,
                                      nanoseconds offset) {
  if (offset < nanoseconds(0)) return now;
  const nanoseconds r = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()) % interval;
  const nanoseconds wait = r > offset ? interval - r + offset : offset - r;
  return now + std::chrono::duration_cast<system_clock::duration>(wait);
}

std::shared_ptr<Ticker> NewTicker(nanoseconds interval, nanoseconds offset) {
  if (interval <= nanoseconds(0)) {
    throw std::invalid_argument("non-positive interval for NewTicker");
  }
  std::shared_ptr<Ticker> ticker(new Ticker());
  ticker->thread_ =
      std::thread([t = ticker.get(), interval, offset] { t->Loop(interval, offset); });
  return ticker;
}

Ticker::~Ticker() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<TickChan> Ticker::Subscribe() {
  auto ch = std::make_shared<TickChan>(1);
  std::lock_guard lock(mux_);
  chans_.push_back(ch);
  return ch;
}

void Ticker::Stop() {
  std::lock_guard lock(ticker_mux_);
  stopped_ = true;
  ticker_cv_.notify_all();
}

std::int64_t Ticker::Dropped() const {
  std::lock_guard lock(mux_);
  return dropped_;
}

void Ticker::Deliver(system_clock::time_point t) {
  std::lock_guard lock(mux_);
  for (const auto& ch : chans_) {
    if (ch->TrySend(t) != SendStatus::kOk) ++dropped_;
  }
}

void Ticker::Loop(nanoseconds interval, nanoseconds offset) {
  // Align on the wall clock, then keep time on the steady clock so that clock
  // steps cannot bunch or stall ticks.
  const system_clock::time_point now = system_clock::now();
  steady_clock::time_point next = steady_clock::now() + (AlignedStart(now, interval, offset) - now);
  auto stopped = [this] { return stopped_; };
  {
    std::unique_lock lock(ticker_mux_);
    if (ticker_cv_.wait_until(lock, next, stopped)) return;
  }
  for (;;) {
    next += interval;
    {
      std::unique_lock lock(ticker_mux_);
      if (ticker_cv_.wait_until(lock, next, stopped)) return;
    }
    Deliver(system_clock::now());
    // A thread that fell behind by whole periods skips them rather than firing a
    // burst of late ticks.
    const steady_clock::time_point late = steady_clock::now();
    while (next + interval <= late) next += interval;
  }
}

}  // namespace qm::services
