// Sleeps that a stop request cuts short: the waits of stoppable tasks.
//
// A task body that sleeps (a retry delay, a timer, a start-up alignment) sleeps
// through these, so that a stop request ends it at once instead of after the sleep.
// Thread-safe; each call waits on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qm {

// Waits until `deadline` or until `stop` is requested, whichever comes first.
// True when the deadline passed, false when a stop was requested (at once when
// it already is). A deadline in the past returns true at once unless stopped.
inline bool SleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// SleepUntil(now + d, stop); zero or negative `d` does not wait.
template <class Rep, class Period>
bool SleepFor(std::chrono::duration<Rep, Period> d, std::stop_token stop) {
  return SleepUntil(
      std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(d),
      stop);
}

}  // namespace qm
