// Latency per window: the difference of two LATENCY HISTOGRAM reads is what each
// command's calls took between them, and its percentiles are the window's, where
// the server's own (INFO latencystats) are cumulative since it started and after a
// day barely move.
//
//   LatencyWindows windows;
//   for (const LatencyWindow& w : windows.Next(std::move(*histograms))) Send(w);
//
// Per command, from the previous read:
//   - the window's calls and per-bucket counts are the differences;
//   - p50, p99 and p99.9 are interpolated inside the bucket the rank falls in
//     (WindowPercentile);
//   - a counter that went back (CONFIG RESETSTAT, a restarted server: fewer calls,
//     or fewer in any one bucket, than before) makes this read the command's new
//     baseline and gives nothing this window, never a negative or huge figure;
//   - no calls in the window gives nothing;
//   - a command the previous read did not have counts from zero: the server makes a
//     command's histogram at its first call (anew after CONFIG RESETSTAT or a
//     restart), so all of its calls came after the previous read;
//   - a command the read lacks is forgotten.
// The first read after construction or Reset() is only the baseline. The state
// holds the last read only, so it is bounded by the reply's limits
// (kLatencyHistogramCommands). Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collect/latency_histogram.h"

namespace qm::collect {

// One command's window.
struct LatencyWindow {
  std::string command;  // as the server names it
  std::int64_t calls = 0;
  double p50_us = 0;
  double p99_us = 0;
  double p99_9_us = 0;
};

class LatencyWindows {
 public:
  // The windows of the commands with calls since the last read, in the order of
  // their names; `read` becomes the baseline. Of two entries with one name, the
  // first counts.
  std::vector<LatencyWindow> Next(std::vector<CommandHistogram> read);

  // Forgets every command: the next read is a baseline again.
  void Reset();

  // Commands held from the last read.
  std::size_t size() const { return last_.size(); }

 private:
  bool baseline_ = false;
  std::vector<CommandHistogram> last_;  // the last read, in the order of the names
  std::vector<HistogramBucket> scratch_;
};

// The window's own buckets between the cumulative histograms `before` and `now`
// of one command (cumulative counts again, only the buckets that gained calls);
// false when a bucket holds fewer calls in `now` than in `before`.
bool WindowBuckets(const std::vector<HistogramBucket>& before,
                   const std::vector<HistogramBucket>& now, std::vector<HistogramBucket>& out);

// The latency under which a share `q` (0 < q <= 1) of the calls of cumulative
// `buckets` fall, in microseconds; 0 with no calls. The rank falls in one bucket,
// whose calls are taken as spread evenly between its lower bound and its upper
// bound: the lower bound is half the upper one (the server's buckets double), or the
// previous bucket's bound when that is higher.
double WindowPercentile(const std::vector<HistogramBucket>& buckets, double q);

}  // namespace qm::collect
