// How much server time the key census may take: a budget per second, kept on
// average. Each second adds one second's budget to the allowance (at most two
// seconds' worth are saved up); each call's measured time is taken from it; the
// census works while the allowance is above zero and otherwise waits for the next
// second. A call that overruns is repaid from the seconds after it, so over any
// stretch of seconds the time taken stays under the budget plus one call.
//
// The measure is the call's round trip as the agent sees it, which holds the
// server's own time and more: the budget is kept with room to spare.
#pragma once

#include <chrono>

namespace qm::collect {

class CensusBudget {
 public:
  explicit CensusBudget(std::chrono::nanoseconds per_second) : per_second_(per_second) {}

  // A second began.
  void NewSecond() {
    allowance_ += per_second_;
    if (allowance_ > 2 * per_second_) allowance_ = 2 * per_second_;
  }
  bool MayRun() const { return per_second_.count() > 0 && allowance_.count() > 0; }
  void Spent(std::chrono::nanoseconds d) {
    allowance_ -= d;
    total_ += d;
  }
  // All the time spent so far.
  std::chrono::nanoseconds total() const { return total_; }

 private:
  const std::chrono::nanoseconds per_second_;
  std::chrono::nanoseconds allowance_{0};
  std::chrono::nanoseconds total_{0};
};

}  // namespace qm::collect
