// Logging for a collector that meets the same failure on tick after tick (a
// server down, frozen or refusing): the first failure of a run is logged at the
// plain level, the others at debug level only, and the first success after the
// run says how many ticks failed. An outage thus leaves two lines in the log, not
// one a second for as long as it lasts.
//
// Not thread-safe: each collector task owns its own.
#pragma once

#include <string>
#include <string_view>

namespace qm::collect {

class FailureRun {
 public:
  // `what` names what succeeds again, as in "Redis INFO read".
  explicit FailureRun(std::string_view what) : what_(what) {}

  // Logs `message` as the failure of this tick, escaped and cut as ForLog does.
  void Failed(std::string_view message);
  // Ends a run of failures, if one is going on: "<what> again after N failed ticks".
  void Succeeded();
  // Failed ticks since the last success; 0 while all is well.
  int failures() const { return failures_; }

 private:
  std::string what_;
  int failures_ = 0;
};

}  // namespace qm::collect
