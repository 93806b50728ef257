// The key census's tally of one pass over the keyspace: every key SCAN returns is
// counted under its prefix (its name up to the first delimiter), a sample of them
// is measured (MEMORY USAGE), and at the end of the pass the counts and the
// sampled sizes give each prefix's estimated memory, sent as specimens.
//
//   CensusTally tally({.Delimiter = ":", .SampleEvery = SampleEvery(dbsize)});
//   for (key : scan batch) if (tally.Count(key)) measure it, then tally.Measured(key, bytes);
//   telemetry::Sample s; tally.AddSpecimens(s, pass_seconds);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "telemetry/records.h"

namespace qm::collect {

// Keys measured per pass, about: enough for a fair mean per prefix down to
// prefixes of a few hundredths of the keyspace, at a cost the budget can carry.
inline constexpr std::uint64_t kCensusSamplesPerPass = 50000;
// Prefixes reported by memory; the rest are summed as "other".
inline constexpr std::size_t kCensusTopPrefixes = 50;
// Largest measured keys reported.
inline constexpr std::size_t kCensusLargestKeys = 10;
// Distinct prefixes tracked in one pass; keys of later new prefixes count as "other".
inline constexpr std::size_t kCensusMaxPrefixes = 10000;
// How much of a key name (or prefix) is kept.
inline constexpr std::size_t kCensusNameBytes = 256;

// One in how many keys to measure in a keyspace of `keys` keys, to measure about
// `samples` of them.
std::uint64_t SampleEvery(std::uint64_t keys, std::uint64_t samples = kCensusSamplesPerPass);

struct CensusTallyOptions {
  std::string Delimiter = ":";
  std::uint64_t SampleEvery = 1;
  // Names and prefixes sent as they are (scrubbed); otherwise as length and hash.
  bool SendNames = false;
};

class CensusTally {
 public:
  explicit CensusTally(CensusTallyOptions options) : options_(std::move(options)) {}

  // Counts `key`; true when it is one to measure (chosen by a hash of its name,
  // so the choice does not depend on the order SCAN returns keys in).
  bool Count(std::string_view key);
  // The measured size of a key Count chose.
  void Measured(std::string_view key, std::int64_t bytes);

  std::uint64_t keys() const { return keys_; }
  std::uint64_t measured() const { return measured_; }

  // The prefix of `key`: up to the first delimiter; empty for a key without one.
  std::string_view PrefixOf(std::string_view key) const;

  struct PrefixEstimate {
    std::string prefix;  // empty: keys without a delimiter; "\0other" never (see other)
    std::uint64_t keys = 0;
    double memory = 0;
  };
  struct Report {
    std::vector<PrefixEstimate> top;  // by estimated memory, largest first
    PrefixEstimate other;             // the rest, and the keys past kCensusMaxPrefixes
    std::vector<std::pair<std::string, std::int64_t>> largest;  // by size, largest first
  };
  Report Estimate() const;

  // The report as specimens (docs/collectors.md lists them).
  void AddSpecimens(telemetry::Sample& sample, double pass_seconds) const;

 private:
  struct PrefixStats {
    std::uint64_t keys = 0;
    std::uint64_t measured = 0;
    double bytes = 0;
  };
  std::string Component(std::string_view name, std::string_view kind) const;

  CensusTallyOptions options_;
  // Looked up by a view of the key: no copy of the prefix per key counted.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, PrefixStats, ViewHash, std::equal_to<>> prefixes_;
  PrefixStats overflow_;  // keys of prefixes past kCensusMaxPrefixes
  std::uint64_t keys_ = 0;
  std::uint64_t measured_ = 0;
  double measured_bytes_ = 0;
  std::vector<std::pair<std::string, std::int64_t>> largest_;  // a min-heap by size
};

}  // namespace qm::collect
