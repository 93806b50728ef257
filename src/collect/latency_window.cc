/*
 * Subtracts the previous cumulative histograms from the current ones and estimates percentiles
 * from what is left. LatencyWindows::Next sorts the read by command, walks it alongside the last
 * one, and passes each matching pair through WindowBuckets and then WindowPercentile. Each read
 * replaces the last as baseline, including for commands that gave no window.
 */
#include "collect/latency_window.h"

#include <algorithm>
#include <utility>

namespace qm::collect {

// Example: before {1: 10, 4: 15} and now {1: 12, 2: 14, 4: 20} gain 2, 2 and 1 calls, so `out` is
// {1: 2, 2: 4, 4: 5}.
bool WindowBuckets(const std::vector<HistogramBucket>& before,
                   const std::vector<HistogramBucket>& now, std::vector<HistogramBucket>& out) {
  out.clear();
  // A bucket left out of a reply held no call: the cumulative count at its bound is
  // the one at the bound listed before it. Both lists are walked over the union of
  // their bounds.
  std::size_t i = 0;
  std::size_t j = 0;
  std::int64_t cum_before = 0;
  std::int64_t cum_now = 0;
  std::int64_t prev_before = 0;
  std::int64_t prev_now = 0;
  std::int64_t window = 0;
  while (i < before.size() || j < now.size()) {
    const bool from_before =
        j == now.size() || (i < before.size() && before[i].upper_us < now[j].upper_us);
    const std::int64_t bound = from_before ? before[i].upper_us : now[j].upper_us;
    if (i < before.size() && before[i].upper_us == bound) cum_before = before[i++].count;
    if (j < now.size() && now[j].upper_us == bound) cum_now = now[j++].count;
    const std::int64_t in_before = cum_before - prev_before;
    const std::int64_t in_now = cum_now - prev_now;
    // Compares single buckets, not running totals: a total can rise while one bucket shrinks.
    // `out` may be partly filled at this point and must not be used.
    if (in_now < in_before) return false;
    if (in_now > in_before) {
      window += in_now - in_before;
      out.push_back({.upper_us = bound, .count = window});
    }
    prev_before = cum_before;
    prev_now = cum_now;
  }
  return true;
}

// For {1: 2, 2: 4, 4: 5} and q = 0.5 the rank is 2.5. It falls in the second bucket, half a call
// into its two, giving 1 + 1 * 0.5 / 2 = 1.25 us.
double WindowPercentile(const std::vector<HistogramBucket>& buckets, double q) {
  if (buckets.empty() || buckets.back().count <= 0) return 0;
  const double rank = q * static_cast<double>(buckets.back().count);
  std::int64_t below = 0;
  double prev_bound = 0;
  for (const HistogramBucket& b : buckets) {
    const auto upper = static_cast<double>(b.upper_us);
    if (static_cast<double>(b.count) >= rank) {
      const std::int64_t in = b.count - below;
      if (in <= 0) return upper;
      // Left-out buckets make the previous bound too low: after 4, a bucket ending at 33 starts at
      // 16.5.
      const double lower = std::min(std::max(upper / 2, prev_bound), upper);
      return lower +
             (upper - lower) * (rank - static_cast<double>(below)) / static_cast<double>(in);
    }
    below = b.count;
    prev_bound = upper;
  }
  return static_cast<double>(buckets.back().upper_us);
}

std::vector<LatencyWindow> LatencyWindows::Next(std::vector<CommandHistogram> read) {
  // The walk below only moves forward, so both lists must be sorted; stability lets `unique` keep
  // the entry that came first in the reply.
  std::stable_sort(read.begin(), read.end(),
                   [](const auto& a, const auto& b) { return a.command < b.command; });
  read.erase(std::unique(read.begin(), read.end(),
                         [](const auto& a, const auto& b) { return a.command == b.command; }),
             read.end());
  std::vector<LatencyWindow> out;
  if (baseline_) {
    static const CommandHistogram kNoCalls;
    auto before = last_.begin();
    for (const CommandHistogram& h : read) {
      while (before != last_.end() && before->command < h.command) ++before;
      const bool known = before != last_.end() && before->command == h.command;
      const CommandHistogram& b = known ? *before : kNoCalls;
      // Fewer calls, or fewer in a bucket: a new baseline. Neither, and no more calls:
      // nothing to say.
      if (h.calls <= b.calls || !WindowBuckets(b.buckets, h.buckets, scratch_) ||
          scratch_.empty()) {
        continue;
      }
      out.push_back({.command = h.command,
                     .calls = h.calls - b.calls,
                     .p50_us = WindowPercentile(scratch_, 0.5),
                     .p99_us = WindowPercentile(scratch_, 0.99),
                     .p99_9_us = WindowPercentile(scratch_, 0.999)});
    }
  }
  // Only now, as `before` and `b` refer into last_ during the loop.
  last_ = std::move(read);
  baseline_ = true;
  return out;
}

void LatencyWindows::Reset() {
  last_.clear();
  // Were baseline_ left true, every command would count from zero and its whole history would
  // appear as one window.
  baseline_ = false;
}

}  // namespace qm::collect
