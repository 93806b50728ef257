// Deadline: the point on the steady clock after which a blocking operation gives up.
//
//   auto deadline = platform::Deadline::After(std::chrono::seconds(5));
//   if (auto st = platform::WaitReady(fd, POLLIN, deadline); !st) ...  // "i/o timeout"
//   platform::Deadline never;  // the default value never expires
//
// A plain value; copy it freely between threads.
#pragma once

#include <chrono>

namespace qm::platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Never expires.
  Deadline() = default;
  // Expires at `at`. Implicit, as a deadline is a point in time.
  Deadline(Clock::time_point at) : at_(at) {}  // NOLINT(google-explicit-constructor)

  static Deadline Never() { return Deadline(); }
  // `d` from now; zero or a negative `d` means no deadline at all.
  template <class Rep, class Period>
  static Deadline After(std::chrono::duration<Rep, Period> d) {
    if (d <= std::chrono::duration<Rep, Period>::zero()) return Never();
    return Deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  bool never() const { return at_ == Clock::time_point::max(); }
  Clock::time_point at() const { return at_; }
  bool Passed(Clock::time_point now = Clock::now()) const { return !never() && now >= at_; }
  // Time left, rounded up to whole milliseconds so a wait never ends before the
  // deadline: -1 for never, 0 once passed, at most about 12 days.
  int PollTimeoutMs(Clock::time_point now = Clock::now()) const;

  friend bool operator==(const Deadline&, const Deadline&) = default;

 private:
  Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace qm::platform
