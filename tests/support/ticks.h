// Ticks offered by hand the way the shared ticker offers them, for tests that
// drive a task's clock.
#pragma once

#include <thread>

#include "base/tick_chan.h"

namespace qm::testing {

// Offers `t` as the ticker does (so the task's idle-tick rule applies), retrying
// while the queue is full: on a rendezvous queue, until the task waits on it. On
// return the rule has handled the tick, or the task has taken it (and may still be
// working on it; the next OfferTick returns only once it waits again). False once
// the queue is closed.
inline bool OfferTick(TickChan& ticks, TickChan::Time t) {
  for (;;) {
    switch (ticks.Offer(t)) {
      case SendStatus::kOk:
        return true;
      case SendStatus::kClosed:
        return false;
      case SendStatus::kFull:
        std::this_thread::yield();
    }
  }
}

}  // namespace qm::testing
