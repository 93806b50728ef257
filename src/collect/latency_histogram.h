// Reader of the LATENCY HISTOGRAM reply (Redis 7 and later): per command the calls
// since the server started (or since CONFIG RESETSTAT) and how many of them took at
// most each bucket's upper bound. In RESP2, as the agent speaks it:
//
//   [ "set", [ "calls", 100000, "histogram_usec", [ 1, 99583, 2, 99852, ..., 33, 100000 ] ],
//     "config|get", [ ... ], ... ]
//
// The bucket bounds are microseconds and double from one bucket to the next (1, 2,
// 4, 8, 16, 33, 66, ..., 1073741: the server keeps nanoseconds in power-of-two
// buckets and names each by its highest value); the counts are cumulative, and a
// bucket that holds no call is left out. Latencies above about one second are
// counted in the last bucket.
//
// A reply of the wrong shape fails with an error that names the entry at fault;
// nothing in it is trusted to be well formed or in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "redis/reply.h"

namespace qm::collect {

// The most buckets one command's histogram may have (the server sends at most 31).
inline constexpr std::size_t kHistogramMaxBuckets = 64;

// Calls that took at most `upper_us` microseconds, those of lower buckets included.
struct HistogramBucket {
  std::int64_t upper_us = 0;
  std::int64_t count = 0;
  friend bool operator==(const HistogramBucket&, const HistogramBucket&) = default;
};

// One command's histogram.
struct CommandHistogram {
  std::string command;  // as the server names it: "get", "config|get"
  std::int64_t calls = 0;
  std::vector<HistogramBucket> buckets;  // rising bounds, counts never falling
  friend bool operator==(const CommandHistogram&, const CommandHistogram&) = default;
};

// An array of name and [ "calls", N, "histogram_usec", [bound, count, ...] ] pairs
// (the two fields in any order; other fields ignored). Errors: "LATENCY HISTOGRAM:
// ..." for a reply or entry not of that shape, a count or bound below 0, bounds not
// rising, counts falling, more than kHistogramMaxBuckets buckets or more than
// kLatencyHistogramCommands commands.
Result<std::vector<CommandHistogram>> ReadLatencyHistogram(const redis::Reply& reply);

}  // namespace qm::collect
