/*
 * Estimates the memory held under key prefixes from a full count of keys and a measured sample.
 * Count files a key under its prefix, or in a shared overflow bucket, and tells the caller whether
 * to measure it; Measured then adds the size to that same bucket, so it belongs after Count for
 * the key. Estimate scales the sampled means up to the full counts and leaves the tally unchanged,
 * and AddSpecimens turns its report into gauges together with the pass totals.
 */
#include "collect/census_tally.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/format.h"
#include "collect/watched_keys.h"

namespace qm::collect {
namespace {

using Sized = std::pair<std::string, std::int64_t>;

// As a heap ordering this keeps the smallest size at the front; in a sort it puts the largest
// first.
bool Larger(const Sized& a, const Sized& b) { return a.second > b.second; }

}  // namespace

std::uint64_t SampleEvery(std::uint64_t keys, std::uint64_t samples) {
  // 1,000,000 keys with 50,000 samples give 20. Fewer keys than samples divide to 0, raised to 1
  // because Count uses the result as a divisor.
  return std::max<std::uint64_t>(1, keys / std::max<std::uint64_t>(1, samples));
}

std::string_view CensusTally::PrefixOf(std::string_view key) const {
  if (options_.Delimiter.empty()) return {};
  const std::size_t at = key.find(options_.Delimiter);
  // A key that starts with the delimiter yields the same empty prefix as a key without one. Longer
  // prefixes that agree in their first 256 bytes share a bucket.
  return at == std::string_view::npos ? std::string_view() : key.substr(0, std::min(at, kCensusNameBytes));
}

bool CensusTally::Count(std::string_view key) {
  ++keys_;
  const std::string_view prefix = PrefixOf(key);
  PrefixStats* stats = &overflow_;
  if (auto it = prefixes_.find(prefix); it != prefixes_.end()) {
    stats = &it->second;
  } else if (prefixes_.size() < kCensusMaxPrefixes) {
    // Nothing is ever erased from the map, so a prefix turned away when it is full stays in
    // overflow_ and Measured finds the bucket used here.
    stats = &prefixes_.emplace(std::string(prefix), PrefixStats{}).first->second;
  }
  ++stats->keys;
  return StableHash(key) % options_.SampleEvery == 0;
}

void CensusTally::Measured(std::string_view key, std::int64_t bytes) {
  // A negative size leaves the key counted but out of the means.
  if (bytes < 0) return;
  ++measured_;
  measured_bytes_ += static_cast<double>(bytes);
  auto it = prefixes_.find(PrefixOf(key));
  PrefixStats& stats = it != prefixes_.end() ? it->second : overflow_;
  ++stats.measured;
  stats.bytes += static_cast<double>(bytes);
  // Once ten keys are held, the front is the smallest of them, and a new key must be strictly
  // larger to replace it.
  if (largest_.size() < kCensusLargestKeys || bytes > largest_.front().second) {
    largest_.emplace_back(std::string(key.substr(0, kCensusNameBytes)), bytes);
    std::push_heap(largest_.begin(), largest_.end(), Larger);
    if (largest_.size() > kCensusLargestKeys) {
      std::pop_heap(largest_.begin(), largest_.end(), Larger);
      largest_.pop_back();
    }
  }
}

CensusTally::Report CensusTally::Estimate() const {
  // A prefix none of whose keys was measured is sized by the mean of all.
  const double mean = measured_ > 0 ? measured_bytes_ / static_cast<double>(measured_) : 0;
  auto estimate = [mean](const PrefixStats& s) {
    // With 1,000 keys, 10 of them measured at 2,000 bytes together, the mean is 200 and the
    // estimate 200,000 bytes.
    const double per_key = s.measured > 0 ? s.bytes / static_cast<double>(s.measured) : mean;
    return per_key * static_cast<double>(s.keys);
  };
  Report r;
  std::vector<PrefixEstimate> all;
  all.reserve(prefixes_.size());
  for (const auto& [prefix, stats] : prefixes_) all.push_back({prefix, stats.keys, estimate(stats)});
  std::sort(all.begin(), all.end(), [](const PrefixEstimate& a, const PrefixEstimate& b) {
    // Equal estimates fall back to prefix order, so the result does not depend on the map's
    // iteration order.
    return a.memory != b.memory ? a.memory > b.memory : a.prefix < b.prefix;
  });
  r.other = {"", overflow_.keys, estimate(overflow_)};
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i < kCensusTopPrefixes) {
      r.top.push_back(std::move(all[i]));
    } else {
      r.other.keys += all[i].keys;
      // Sums finished estimates, so a prefix folded in here is still sized by its own mean.
      r.other.memory += all[i].memory;
    }
  }
  // Sorting a copy keeps largest_ a valid heap for later Measured calls.
  r.largest = largest_;
  std::sort(r.largest.begin(), r.largest.end(), Larger);
  return r;
}

void CensusTally::AddSpecimens(telemetry::Sample& sample, double pass_seconds) const {
  const auto gauge = [&sample](std::string name, double v) {
    sample.Add({"redis.status." + std::move(name), v, telemetry::kGauge});
  };
  const Report r = Estimate();
  // Names of the prefixes and keys: scrubbed and kept apart, or length and hash.
  std::vector<std::string> prefix_names;
  std::vector<std::string> key_names;
  if (options_.SendNames) {
    std::vector<NamePart> parts;
    for (const PrefixEstimate& p : r.top) parts.push_back({"census_prefix_", 0, p.prefix});
    prefix_names = DistinctComponents(parts);
    parts.clear();
    for (const Sized& k : r.largest) parts.push_back({"census_key_", 0, k.first});
    key_names = DistinctComponents(parts);
  } else {
    for (const PrefixEstimate& p : r.top) {
      prefix_names.push_back(fmt::format("census_prefix_l{}{}", p.prefix.size(), NameHash(0, p.prefix)));
    }
    for (const Sized& k : r.largest) {
      key_names.push_back(fmt::format("census_key_l{}{}", k.first.size(), NameHash(0, k.first)));
    }
  }
  for (std::size_t i = 0; i < r.top.size(); ++i) {
    // The empty prefix has an entry in prefix_names too, which keeps index i in step with r.top.
    const std::string& name = r.top[i].prefix.empty() ? std::string("census_no_prefix") : prefix_names[i];
    gauge(name + ".keys", static_cast<double>(r.top[i].keys));
    gauge(name + ".memory_bytes", r.top[i].memory);
  }
  if (r.other.keys > 0) {
    gauge("census_other_prefixes.keys", static_cast<double>(r.other.keys));
    gauge("census_other_prefixes.memory_bytes", r.other.memory);
  }
  for (std::size_t i = 0; i < r.largest.size(); ++i) {
    gauge(key_names[i] + ".memory_bytes", static_cast<double>(r.largest[i].second));
  }
  gauge("census_pass_keys", static_cast<double>(keys_));
  gauge("census_pass_measured", static_cast<double>(measured_));
  gauge("census_pass_seconds", pass_seconds);
}

}  // namespace qm::collect
