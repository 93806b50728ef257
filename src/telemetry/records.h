// Package telemetry: the records that carry metric values from the collectors to
// the aggregator sender, and the name scrubbers. Plain values, no state, no I/O,
// no locking: a Sample is built by one task and handed over whole through a queue.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/ts.h"

namespace qm::telemetry {

// Specimen type codes; no others exist.
inline constexpr std::uint8_t kCount = 'c';    // occurrences in the period
inline constexpr std::uint8_t kCounter = 'd';  // a running total, sent as read
inline constexpr std::uint8_t kGauge = 'g';    // a level at this instant
inline constexpr std::uint8_t kTiming = 't';   // a duration in nanoseconds

// One named value inside a sample.
struct Specimen {
  std::string Name;
  double Value = 0;
  std::uint8_t Type = 0;
};

struct ObservationKey {
  std::uint64_t Host = 0;
  std::string Name;
  friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
};

struct DataPoint {
  double Value = 0;
  telemetry::Ts Timestamp;
};

// One value with everything needed to send it on its own. Rate is never set by
// this agent.
struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  std::uint8_t Type = 0;
  telemetry::Ts Timestamp;
  double Rate = 0;

  ObservationKey GetObservationKey() const { return {Host, Name}; }
  Specimen GetSpecimen() const { return {Name, Value, Type}; }
  DataPoint GetDataPoint() const { return {Value, Timestamp}; }
};

// A specimen found by Sample::GetMatches, with the text the pattern's "%" matched.
struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

// The input of the fault detector, one per INFO poll.
struct LittleObservation {
  double Throughput = 0;
  double Concurrency = 0;
  telemetry::Ts Timestamp;
  // The seconds this observation adds to the Duration of a fault it is part of:
  // one poll's worth unless the collector measured how long the server stood still.
  double Seconds = 1;
};

// Orders specimens by Name, and finds one by a bare name.
struct SpecimenNameLess {
  using is_transparent = void;
  bool operator()(const Specimen& a, const Specimen& b) const { return a.Name < b.Name; }
  bool operator()(const Specimen& a, std::string_view b) const { return a.Name < b; }
  bool operator()(std::string_view a, const Specimen& b) const { return a < b.Name; }
};

// A sample's specimens, one per Name. Each name is held once, in its specimen: a
// collector adds a hundred or more a second, and a map keyed by a copy of the name
// cost one more allocation each.
using SpecimenSet = std::set<Specimen, SpecimenNameLess>;

// What one collector read at one moment for one host (Host 0: unknown).
struct Sample {
  std::uint64_t Host = 0;
  telemetry::Ts Timestamp;
  // One specimen per Name. Iteration order is not part of the contract.
  SpecimenSet Points{};

  // Stores sp, replacing a specimen of the same name; returns where it is.
  SpecimenSet::iterator Add(Specimen sp);
  // Add, in constant time when sp belongs just before `hint` (a caller adding names
  // in order passes the place after the last one it added).
  SpecimenSet::iterator AddNear(SpecimenSet::iterator hint, Specimen sp);
  bool Has(std::string_view n) const { return Points.find(n) != Points.end(); }
  // The specimen named n, or the zero Specimen.
  Specimen Get(std::string_view n) const;
  int GetNumMetrics() const { return static_cast<int>(Points.size()); }
  // One Observation per specimen with the sample's Host and Timestamp, Rate 0.
  std::vector<Observation> GetObservations() const;
  // The specimens whose names match `pattern`, where "%" stands for one dot-free
  // run of characters (possibly empty). Substring is what the last "%" matched.
  // Case-sensitive, byte-wise.
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
  // Same specimens (names, values by numeric equality, types); Host and Timestamp
  // are not compared.
  bool Equal(const Sample& other) const;
};

// Metric-name form of a dotted name: a-z, 0-9, "?" and "." kept, A-Z lowered,
// every run of other bytes one "_" (none at the start).
std::string ScrubMetricName(std::string_view n);
// As ScrubMetricName, but "." is replaced too: one component of a name.
std::string ScrubMetricNameComponent(std::string_view n);
// Whether `n` may go out as a metric name: one or more of a-z, 0-9, ".", "_",
// "-" and "?" (what the scrub leaves, and the dashes of command names).
bool IsMetricName(std::string_view n);

// Whether `name` matches `pattern` (the GetMatches rule); *substring receives what
// the last "%" matched.
bool MatchMetricName(std::string_view pattern, std::string_view name, std::string* substring);

// Text forms for log lines: ToString (also what {} gives) and the full DebugString.
std::string ToString(const Specimen& s);
std::string DebugString(const Specimen& s);
std::string ToString(const Sample& s);
std::string DebugString(const Sample& s);
std::string DebugString(const Observation& o);
std::string ToString(const Observation& o);

}  // namespace qm::telemetry
