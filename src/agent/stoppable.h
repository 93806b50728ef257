// Queue operations that give up when the calling task is asked to stop, for task
// bodies that wait on queues they do not own (a shared ticker's subscription, the
// shared sample queue) and so cannot be woken by closing them.
//
// Both are safe from any thread, like the Chan operations they wrap.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "base/chan.h"

namespace qm::agent {

inline constexpr std::chrono::milliseconds kMaxSendRetry{50};

// The next value of `chan`; nullopt when `chan` is closed and drained or `stop`
// is requested first.
template <class T>
std::optional<T> RecvOrStop(Chan<T>& chan, std::stop_token stop) {
  Chan<std::monostate> stopped;
  std::stop_callback on_stop(stop, [&stopped] { stopped.Close(); });
  std::optional<T> out;
  Select(OnRecv(chan, [&out](std::optional<T> v) { out = std::move(v); }),
         OnRecv(stopped, [](std::optional<std::monostate>) {}));
  return out;
}

// Sends `value`, waiting while `chan` is full (rendezvous: until a receiver takes
// it). False when `chan` is closed or `stop` is requested first; the value is then
// dropped.
//
// A Chan cannot wake a waiting sender on a stop request, so a wait re-offers the
// value (a copy) with a back-off of up to 50 ms. A buffered queue with room takes
// the value itself at once, without a copy; should another producer fill the room
// first, that send waits for the next free slot, which a draining reader soon gives.
template <class T>
bool SendOrStop(Chan<T>& chan, T value, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (std::chrono::milliseconds retry(1);; retry = std::min(2 * retry, kMaxSendRetry)) {
    if (stop.stop_requested()) return false;
    if (chan.capacity() > 0 && chan.size() < chan.capacity()) return chan.Send(std::move(value));
    switch (chan.TrySend(value)) {
      case SendStatus::kOk:
        return true;
      case SendStatus::kClosed:
        return false;
      case SendStatus::kFull:
        break;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, retry, [] { return false; });
  }
}

}  // namespace qm::agent
