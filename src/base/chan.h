// Chan<T>: the bounded FIFO queue every task of the agent talks through.
//
// - Capacity N > 0: Send waits while N values are buffered; TrySend fails (kFull).
// - Capacity 0 (rendezvous): a value passes only from a sender to a receiver that
//   takes it. Send waits for that receiver; TrySend succeeds only when a receiver is
//   already waiting at that moment (in Recv or in a Select that includes this Chan).
// - Close: later sends fail (kClosed / false), blocked senders are released with
//   false, receivers drain the buffered values and then see the channel as closed
//   (Recv returns nullopt).
// - Select waits on several channels (of any value types) at once, optionally with a
//   timeout, and runs the handler of exactly one case. When several are ready, one
//   is picked at random, so no channel starves the others.
// - Stop: the waiting operations have forms that take a std::stop_token and give up
//   as soon as a stop is requested (Send returns false, Recv nullopt, Select -1),
//   without taking or losing a value. A task body ends its loop on them.
//
// Every operation is safe from any thread. Values are never lost or duplicated: a
// value leaves the channel exactly once, into exactly one receiver.
//
// Usage:
//
//   Chan<Sample> samples(20);                       // up to 20 wait in the queue
//   samples.Send(s);                                // producer: waits for room
//   if (samples.TrySend(s) == SendStatus::kFull) {  // producer that must not wait
//     ++dropped;
//   }
//   samples.Close();                                // no more: consumers drain, then end
//
//   // Consumer: ends once the queue is closed and drained, or when `stop` is requested.
//   while (std::optional<Sample> s = samples.Recv(stop)) Add(*s);
//
// A task that forwards samples until it is asked to stop or its input closes, and
// a one-second tick that flushes:
//
//   void Forward(std::stop_token stop, Chan<Sample>& in, Chan<Time>& tick) {
//     for (;;) {
//       bool closed = false;
//       const int fired = Select(
//           stop,
//           OnRecv(in, [&](std::optional<Sample> s) { closed = !s; if (s) Add(*s); }),
//           OnRecv(tick, [&](std::optional<Time> t) { closed = !t; if (t) Flush(); }));
//       if (fired < 0 || closed) return;  // stop requested, or an input closed
//     }
//   }
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qm {

enum class SendStatus { kOk, kFull, kClosed };
enum class RecvStatus { kOk, kEmpty, kClosed };

namespace internal {

// One blocked Recv or Select. The first channel that claims it (under `mu`) records
// its case index in `fired`; every other channel then leaves it alone.
struct Waiter {
  static constexpr int kFree = -1;
  static constexpr int kCancelled = -2;
  std::mutex mu;
  std::condition_variable cv;
  int fired = kFree;
  bool asleep = false;  // registered on every case and waiting (set under `mu`)
};

}  // namespace internal

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Number of buffered values (always 0 for a rendezvous channel).
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the value is buffered or taken by a receiver. False when the
  // channel is or gets closed before that; the value is then dropped.
  bool Send(T value) { return SendImpl(value, std::stop_token()); }

  // As Send, but also false (the value dropped, nothing sent) once `stop` is
  // requested before the value was buffered or taken.
  bool Send(T value, std::stop_token stop) { return SendImpl(value, stop); }

  // Never waits. kFull when there is no room (rendezvous: no receiver waiting).
  SendStatus TrySend(T value) {
    std::lock_guard lock(mu_);
    return TrySendLocked(value);
  }

  // As TrySend, for a value its receiver often has no use for (a clock tick it
  // would ignore). When a receiver is asleep waiting on this channel, `spare(value)`
  // is asked first; true means it already did whatever the receiver would have done
  // with the value, which is then consumed without waking the receiver (kOk). A
  // receiver that is busy elsewhere, not waiting, gets the value as TrySend gives it.
  // `spare` runs under this channel's lock and the receiver's, so the receiver's own
  // state cannot change meanwhile and may be read and written by it; it must be
  // quick and must not use this channel.
  template <class Spare>
  SendStatus TrySendOrSpare(T value, Spare&& spare) {
    std::lock_guard lock(mu_);
    if (closed_) return SendStatus::kClosed;
    for (const ParkedReceiver& r : receivers_) {
      std::lock_guard wl(r.waiter->mu);
      if (r.waiter->fired != internal::Waiter::kFree || !r.waiter->asleep) continue;
      if (spare(std::as_const(value))) return SendStatus::kOk;
      break;
    }
    return TrySendLocked(value);
  }

  // As TrySend, for a value that can wait for its receiver's next wake-up (a
  // running count sent beside another value that comes a moment later). Into an
  // empty buffer it goes without waking a receiver asleep on this channel: the
  // next value sent wakes it, and it takes both, this one first. When a value is
  // already buffered (the lazy one before it, never taken), it wakes the receiver as
  // TrySend does, so a lazy value waits at most until the next one. A rendezvous
  // channel has no buffer: as TrySend.
  SendStatus TrySendLazy(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (capacity_ > 0 && buf_.empty()) {
      buf_.push_back(std::move(value));
      return SendStatus::kOk;
    }
    return TrySendLocked(value);
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv();

  // As Recv, but also nullopt as soon as `stop` is requested (at once when it
  // already is); no value is taken then.
  std::optional<T> Recv(std::stop_token stop);

  // Waits at most `timeout`; kEmpty when it passes without a value.
  template <class Rep, class Period>
  RecvStatus RecvFor(std::chrono::duration<Rep, Period> timeout, T& out);

  // Never waits.
  RecvStatus TryRecv(T& out) {
    std::lock_guard lock(mu_);
    std::optional<T> v;
    if (TakeLocked(v)) {
      out = std::move(*v);
      return RecvStatus::kOk;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const ParkedReceiver& r : receivers_) {
      std::lock_guard wl(r.waiter->mu);
      if (r.waiter->fired == internal::Waiter::kFree) {
        r.waiter->fired = r.index;
        // A lazy value left asleep beside this receiver is drained first; *r.out
        // stays empty otherwise: closed.
        TakeLocked(*r.out);
        r.waiter->cv.notify_one();
      }
    }
    receivers_.clear();
    for (ParkedSender* s : senders_) {
      s->done = true;
      s->cv.notify_one();
    }
    senders_.clear();
    space_cv_.notify_all();
  }

  // Used by Select. Either completes the waiter at once (a value is ready, or the
  // channel is closed: returns true) or parks it on this channel (returns false).
  bool RegisterReceiver(internal::Waiter* w, int index, std::optional<T>* out) {
    std::lock_guard lock(mu_);
    if (!buf_.empty() || !senders_.empty() || closed_) {
      std::lock_guard wl(w->mu);
      if (w->fired == internal::Waiter::kFree) {
        w->fired = index;
        TakeLocked(*out);  // leaves *out empty when closed and drained
      }
      return true;
    }
    receivers_.push_back(ParkedReceiver{w, index, out});
    return false;
  }

  void UnregisterReceiver(internal::Waiter* w) {
    std::lock_guard lock(mu_);
    for (auto it = receivers_.begin(); it != receivers_.end();) {
      it = it->waiter == w ? receivers_.erase(it) : it + 1;
    }
  }

 private:
  struct ParkedReceiver {
    internal::Waiter* waiter;
    int index;
    std::optional<T>* out;
  };
  struct ParkedSender {
    T* value = nullptr;
    std::condition_variable cv;
    bool done = false;
    bool taken = false;
  };

  bool SendImpl(T& value, const std::stop_token& stop) {
    ParkedSender parked;
    parked.value = &value;
    // Constructed before mu_ is taken: it runs at once when a stop is already
    // requested, and its destructor (after the lock below is released) waits for a
    // callback running on another thread.
    std::stop_callback on_stop(stop, [this, &parked] { CancelSend(parked); });
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      for (bool waited = false;; waited = true) {
        if (closed_) return false;
        if (stop.stop_requested()) {
          // A wake-up for room that this sender no longer uses goes to the next.
          if (waited && buf_.size() < capacity_) space_cv_.notify_one();
          return false;
        }
        if (HandOffLocked(value) ||
            (buf_.size() < capacity_ && (buf_.push_back(std::move(value)), true))) {
          // A woken sender that handed off directly leaves the freed slot unused:
          // pass the wake-up on, or another waiting sender would sleep beside room.
          if (waited && buf_.size() < capacity_) space_cv_.notify_one();
          return true;
        }
        space_cv_.wait(lock);
      }
    }
    if (closed_ || stop.stop_requested()) return false;
    if (HandOffLocked(value)) return true;
    senders_.push_back(&parked);
    parked.cv.wait(lock, [&] { return parked.done; });
    return parked.taken;
  }

  // A stop was requested for a Send: wake it, and withdraw its value if it is
  // parked (not yet taken).
  void CancelSend(ParkedSender& parked) {
    std::lock_guard lock(mu_);
    space_cv_.notify_all();
    auto it = std::find(senders_.begin(), senders_.end(), &parked);
    if (it == senders_.end()) return;
    senders_.erase(it);
    parked.done = true;
    parked.cv.notify_one();
  }

  SendStatus TrySendLocked(T& value) {
    if (closed_) return SendStatus::kClosed;
    if (HandOffLocked(value)) return SendStatus::kOk;
    if (buf_.size() < capacity_) {
      buf_.push_back(std::move(value));
      return SendStatus::kOk;
    }
    return SendStatus::kFull;
  }

  // Gives `value` to the first parked receiver that is still free. A lazy value
  // buffered while it slept goes to it first, and `value` takes its place at the back:
  // the order stays that of sending.
  bool HandOffLocked(T& value) {
    while (!receivers_.empty()) {
      ParkedReceiver r = receivers_.front();
      receivers_.pop_front();
      std::lock_guard wl(r.waiter->mu);
      if (r.waiter->fired != internal::Waiter::kFree) continue;  // claimed elsewhere
      r.waiter->fired = r.index;
      if (buf_.empty()) {
        r.out->emplace(std::move(value));
      } else {
        r.out->emplace(std::move(buf_.front()));
        buf_.pop_front();
        buf_.push_back(std::move(value));
      }
      r.waiter->cv.notify_one();
      return true;
    }
    return false;
  }

  // Moves the next value into `out`: from the buffer, or from a parked sender.
  bool TakeLocked(std::optional<T>& out) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      space_cv_.notify_one();
      return true;
    }
    if (!senders_.empty()) {
      ParkedSender* s = senders_.front();
      senders_.pop_front();
      out.emplace(std::move(*s->value));
      s->done = true;
      s->taken = true;
      s->cv.notify_one();
      return true;
    }
    return false;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable space_cv_;
  std::deque<T> buf_;
  std::deque<ParkedReceiver> receivers_;
  std::deque<ParkedSender*> senders_;
  bool closed_ = false;
};

// One receive case of Select: `handler(std::optional<T>)` runs with the value, or
// with nullopt when the channel is closed.
template <class T, class F>
struct RecvCase {
  Chan<T>* chan;
  F handler;
  std::optional<T> value{};
};

template <class T, class F>
RecvCase<T, F> OnRecv(Chan<T>& chan, F handler) {
  return RecvCase<T, F>{&chan, std::move(handler)};
}

namespace internal {

template <class C>
struct IsRecvCase : std::false_type {};
template <class T, class F>
struct IsRecvCase<RecvCase<T, F>> : std::true_type {};

}  // namespace internal

// What Select and SelectFor accept as cases (made by OnRecv).
template <class C>
concept SelectCase = internal::IsRecvCase<std::remove_cvref_t<C>>::value;

namespace internal {

// A cheap per-thread generator for the fair start of Select.
inline std::size_t NextSelectStart(std::size_t n) {
  thread_local std::uint64_t state =
      0x9e3779b97f4a7c15ULL ^ reinterpret_cast<std::uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::size_t>(state % n);
}

template <class Tuple, std::size_t... I>
int SelectImpl(std::optional<std::chrono::steady_clock::time_point> deadline,
               const std::stop_token& stop, Tuple& cases, std::index_sequence<I...>) {
  constexpr std::size_t kCases = sizeof...(I);
  if (stop.stop_requested()) return -1;
  Waiter w;
  auto register_case = [&](std::size_t index) {
    bool ready = false;
    ((index == I ? (ready = std::get<I>(cases).chan->RegisterReceiver(&w, static_cast<int>(I),
                                                                      &std::get<I>(cases).value))
                 : false),
     ...);
    return ready;
  };
  // Start at a random case so that a busy (or closed) channel cannot starve the
  // others; stop registering as soon as one case completes at once.
  bool ready = false;
  const std::size_t start = kCases > 1 ? NextSelectStart(kCases) : 0;
  for (std::size_t k = 0; k < kCases && !ready; ++k) ready = register_case((start + k) % kCases);
  {
    // A stop cancels the waiter exactly as a timeout does. The callback is made
    // while w.mu is free (it runs at once when a stop is already requested) and
    // destroyed after the lock is released.
    std::stop_callback on_stop(stop, [&w] {
      std::lock_guard lock(w.mu);
      if (w.fired == Waiter::kFree) w.fired = Waiter::kCancelled;
      w.cv.notify_one();
    });
    std::unique_lock lock(w.mu);
    if (!ready) {
      w.asleep = true;
      if (deadline) {
        w.cv.wait_until(lock, *deadline, [&] { return w.fired != Waiter::kFree; });
      } else {
        w.cv.wait(lock, [&] { return w.fired != Waiter::kFree; });
      }
    }
    if (w.fired == Waiter::kFree) w.fired = Waiter::kCancelled;
  }
  (std::get<I>(cases).chan->UnregisterReceiver(&w), ...);
  const int fired = w.fired;
  ((fired == static_cast<int>(I) ? std::get<I>(cases).handler(std::move(std::get<I>(cases).value))
                                 : void()),
   ...);
  return fired >= 0 ? fired : -1;
}

}  // namespace internal

// Waits until one case can complete, runs its handler and returns its index.
template <SelectCase... Cases>
int Select(Cases&&... cases) {
  auto tuple = std::forward_as_tuple(cases...);
  return internal::SelectImpl(std::nullopt, std::stop_token(), tuple,
                              std::index_sequence_for<Cases...>{});
}

// As Select, but returns -1 without running any handler as soon as `stop` is
// requested (at once when it already is).
template <SelectCase... Cases>
int Select(std::stop_token stop, Cases&&... cases) {
  auto tuple = std::forward_as_tuple(cases...);
  return internal::SelectImpl(std::nullopt, stop, tuple, std::index_sequence_for<Cases...>{});
}

// As Select(stop, ...), but also returns -1 without running any handler when
// `timeout` passes first. A zero timeout polls.
template <class Rep, class Period, SelectCase... Cases>
int SelectFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop, Cases&&... cases) {
  auto tuple = std::forward_as_tuple(cases...);
  return internal::SelectImpl(
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
      stop, tuple, std::index_sequence_for<Cases...>{});
}

// SelectFor without a stop token.
template <class Rep, class Period, SelectCase... Cases>
int SelectFor(std::chrono::duration<Rep, Period> timeout, Cases&&... cases) {
  return SelectFor(timeout, std::stop_token(), std::forward<Cases>(cases)...);
}

template <class T>
std::optional<T> Chan<T>::Recv() {
  return Recv(std::stop_token());
}

template <class T>
std::optional<T> Chan<T>::Recv(std::stop_token stop) {
  std::optional<T> out;
  Select(stop, OnRecv(*this, [&](std::optional<T> v) { out = std::move(v); }));
  return out;
}

template <class T>
template <class Rep, class Period>
RecvStatus Chan<T>::RecvFor(std::chrono::duration<Rep, Period> timeout, T& out) {
  RecvStatus status = RecvStatus::kEmpty;
  SelectFor(timeout, OnRecv(*this, [&](std::optional<T> v) {
              if (v) {
                out = std::move(*v);
                status = RecvStatus::kOk;
              } else {
                status = RecvStatus::kClosed;
              }
            }));
  return status;
}

}  // namespace qm
