// One wake-up descriptor: a thread waiting in poll(2) on its own descriptor is
// woken by another thread, a stop request or a signal handler.
//
//   platform::WakeFd wake;                        // an eventfd, close-on-exec
//   std::stop_callback on_stop(stop, [&] { wake.Wake(); });
//   auto ready = wake.WaitReadable(sock.get());   // true: sock is readable
//   if (ready && !*ready) return;                 // false: woken
//
// Wake may be called any number of times from any thread, and from a signal
// handler (it is one write(2)); the wake-ups before a Drain count as one. The
// descriptor is readable from the first Wake until Drain. When no descriptor could
// be made (descriptors exhausted) valid() is false, Wake does nothing and the waits
// cannot be woken: callers that must be woken check valid().
//
// Move-only. A WakeFd that a signal handler may write to must outlive every handler
// that can still run: keep such a one for the life of the process.
#pragma once

#include "base/error.h"
#include "platform/fd.h"

namespace qm::platform {

class WakeFd {
 public:
  WakeFd();
  WakeFd(WakeFd&&) noexcept = default;
  WakeFd& operator=(WakeFd&&) noexcept = default;

  bool valid() const { return fd_.valid(); }
  // For callers that poll it with other descriptors.
  int get() const { return fd_.get(); }

  // Makes the descriptor readable. Async-signal-safe; errno is left as it was.
  void Wake() const noexcept;
  // Takes back every wake-up so far: the descriptor is not readable until the next
  // Wake. True when there was one.
  bool Drain() const;

  // Waits until `fd` is readable (true; hang-up and errors count as readable) or a
  // wake-up is pending (false; it is not taken back). Without a descriptor of its
  // own it returns true at once. Errors are those of poll(2) other than EINTR.
  [[nodiscard]] Result<bool> WaitReadable(int fd) const;
  // Waits until a wake-up is pending and takes it back.
  [[nodiscard]] Status Wait() const;

 private:
  Fd fd_;
};

}  // namespace qm::platform
