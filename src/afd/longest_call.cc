#include "afd/longest_call.h"

#include <algorithm>
#include <limits>

namespace qm::afd {

void LongestCall::Begin() {
  longest_ = 0;
  for (auto& [name, c] : counts_) c.seen = false;
}

void LongestCall::Add(std::string_view command, double calls, double micros) {
  auto it = counts_.find(command);
  if (it == counts_.end()) {
    // Listed for the first time: it had no calls at the previous poll.
    it = counts_.emplace(std::string(command), Counts{}).first;
  }
  Counts& c = it->second;
  const double more_calls = calls - c.calls;
  const double more_micros = micros - c.micros;
  if (more_calls >= 1 && more_micros >= 0) {
    longest_ = std::max(longest_, more_micros / more_calls / 1e6);
  }
  c = Counts{calls, micros, true};
}

double LongestCall::End() {
  // A command no longer listed was reset: it starts from zero again.
  std::erase_if(counts_, [](const auto& entry) { return !entry.second.seen; });
  if (!primed_) {
    primed_ = true;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return longest_;
}

}  // namespace qm::afd
