/*
 * Checks a LATENCY HISTOGRAM reply from the outside in and copies it into one CommandHistogram per
 * command. ReadLatencyHistogram walks the name and histogram pairs and hands each bucket array to
 * ReadBuckets, whose error text it wraps with the entry's index. The first fault ends the read
 * with an error, so a caller gets the whole reply or nothing.
 */
#include "collect/latency_histogram.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "collect/read_limits.h"

namespace qm::collect {
namespace {

using redis::Reply;

constexpr std::string_view kHistogramCmd = "LATENCY HISTOGRAM";

tl::unexpected<Error> BadEntry(std::size_t index, std::string_view what) {
  return Fail(
      fmt::format("{}: entry {}: {}", kHistogramCmd, static_cast<std::int64_t>(index), what));
}

bool IsText(const Reply& r) { return r.is_bulk() || r.is_status(); }

// The "histogram_usec" array into `out`; an error text, or empty.
std::string_view ReadBuckets(const Reply& r, std::vector<HistogramBucket>& out) {
  // The even length checked here is what lets the loop read e[i + 1] without a bounds test.
  if (!r.is_array() || r.elements().size() % 2 != 0) return "histogram_usec not pairs of numbers";
  const std::vector<Reply>& e = r.elements();
  // Tested before the reserve, so the reply's length cannot ask for more memory than the limit
  // allows.
  if (e.size() / 2 > kHistogramMaxBuckets) return "too many buckets";
  out.reserve(e.size() / 2);
  for (std::size_t i = 0; i < e.size(); i += 2) {
    if (!e[i].is_integer() || !e[i + 1].is_integer()) return "histogram_usec not pairs of numbers";
    const HistogramBucket b{.upper_us = e[i].integer(), .count = e[i + 1].integer()};
    if (b.upper_us < 0 || b.count < 0) return "bucket below 0";
    // Bounds must strictly rise, while counts may repeat: 1, 5, 2, 5 passes and 1, 5, 2, 4 fails.
    // WindowBuckets walks two such lists side by side and relies on the rising bounds.
    if (!out.empty() && (b.upper_us <= out.back().upper_us || b.count < out.back().count)) {
      return "buckets out of order";
    }
    out.push_back(b);
  }
  return {};
}

}  // namespace

Result<std::vector<CommandHistogram>> ReadLatencyHistogram(const Reply& reply) {
  if (!reply.is_array() || reply.elements().size() % 2 != 0) {
    return Fail(fmt::format("{}: reply is {}, not pairs of a name and a histogram", kHistogramCmd,
                            redis::TypeName(reply)));
  }
  const std::vector<Reply>& all = reply.elements();
  if (all.size() / 2 > kLatencyHistogramCommands) {
    return Fail(fmt::format("{}: more than {} commands", kHistogramCmd,
                            static_cast<std::int64_t>(kLatencyHistogramCommands)));
  }
  std::vector<CommandHistogram> out;
  out.reserve(all.size() / 2);
  for (std::size_t i = 0; i < all.size(); i += 2) {
    // Errors count pairs, not elements: the name at element 6 belongs to entry 3.
    const std::size_t index = i / 2;
    if (!IsText(all[i]) || all[i].str().empty()) return BadEntry(index, "no command name");
    const Reply& fields = all[i + 1];
    if (!fields.is_array() || fields.elements().size() % 2 != 0) {
      return BadEntry(index, "histogram not pairs of a field and a value");
    }
    CommandHistogram h;
    h.command = all[i].str();
    bool calls = false;
    bool buckets = false;
    const std::vector<Reply>& f = fields.elements();
    for (std::size_t j = 0; j < f.size(); j += 2) {
      if (!IsText(f[j])) return BadEntry(index, "field name not text");
      if (f[j].str() == "calls") {
        if (!f[j + 1].is_integer() || f[j + 1].integer() < 0) {
          return BadEntry(index, "calls not a number of 0 or more");
        }
        h.calls = f[j + 1].integer();
        calls = true;
      } else if (f[j].str() == "histogram_usec") {
        // If the field is repeated, the last one wins. Without the clear, its buckets would be
        // checked against those of the earlier array and appended to them.
        h.buckets.clear();
        if (std::string_view err = ReadBuckets(f[j + 1], h.buckets); !err.empty()) {
          return BadEntry(index, err);
        }
        buckets = true;
      }
    }
    // Zero calls and an empty bucket array are valid values, so presence is tracked by flags and
    // not read from `h`.
    if (!calls || !buckets) return BadEntry(index, "no calls or no histogram_usec");
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace qm::collect
