// Package afd (adaptive fault detection): the fault detector front the INFO
// collector feeds once per poll.
//
// It runs every registered detector on each observation, follows each detector's
// fault from its first faulty poll to the first poll without one, and keeps two
// short lists for the collector to drain: events of faults that have just begun
// and events of faults that have just ended (with their final Duration and Score,
// the greatest severity). Each list keeps its 15 most recent events. Duration is
// the sum of the faulty observations' Seconds: a count of polls for observations
// that leave it at 1, the time the server stood still for those of the stall
// signal (stall_signal.h).
//
// The event of a fault in progress is one record shared by the ongoing map and the
// lists: later polls update it in place. Whoever passes events on to another task
// passes copies.
//
// Not locked: a FaultDetector belongs to one task.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "afd/fault.h"
#include "api/records.h"
#include "base/error.h"
#include "telemetry/records.h"

namespace qm::afd {

using EventPtr = std::shared_ptr<api::Event>;

class FaultDetector {
 public:
  // No detectors: AddObservation answers false and the lists stay empty.
  FaultDetector() = default;

  // Replaces every detector with fresh ones, one per name, made by createDetector;
  // a name given twice keeps the later detector. An unknown name fails with
  // createDetector's error and leaves the previous detectors in place. Ongoing
  // faults of dropped detectors stay in the ongoing map, never ended.
  [[nodiscard]] Status Register(const std::vector<std::string>& detector_names);

  // What one poll gave each signal (fault.h); a signal without an observation
  // this poll leaves its detectors, and their faults, as they were.
  struct Observations {
    std::optional<telemetry::LittleObservation> CommandRate{};
    std::optional<telemetry::LittleObservation> Hold{};
  };

  // Runs every detector once on the observation of its signal; true when at least
  // one of them reported a fault for this poll.
  bool AddObservations(const Observations& o);
  // Every detector judges the same observation, whatever its signal.
  bool AddObservation(const telemetry::LittleObservation& o) { return AddObservations({o, o}); }

  // The events of begun faults not yet collected, oldest first; empties the list.
  std::vector<EventPtr> UnrecordedFaults();
  // The events of ended faults not yet collected, oldest first; empties the list.
  std::vector<EventPtr> EndedFaults();

  // Names of the registered detectors, in ascending order.
  std::vector<std::string> DetectorNames() const;

 private:
  std::map<std::string, std::unique_ptr<Detector>, std::less<>> detectors_;
  std::map<std::string, EventPtr, std::less<>> ongoing_faults_;
  std::deque<EventPtr> unrecorded_faults_;
  std::deque<EventPtr> ended_faults_;
};

// "stall", "hold" and "pile-up" make a new detector of that kind; any other name
// fails with "afd: unknown detector \"<name>\"".
[[nodiscard]] Result<std::unique_ptr<Detector>> createDetector(std::string_view name);

// A new event for a fault first seen at `ts` (Unix seconds): Start ts, a new random
// UUID (32 lower-case hex characters), Duration and Score from the fault (a score
// that is +Inf or NaN becomes the largest finite double: an event must be
// encodable). Category and every other field are left empty.
EventPtr generateEvent(const Fault& fault, std::uint32_t ts);

}  // namespace qm::afd
