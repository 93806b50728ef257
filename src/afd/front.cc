#include "afd/front.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "afd/hold.h"
#include "afd/pile_up.h"
#include "afd/stall.h"
#include "base/format.h"
#include "telemetry/uuid.h"

namespace qm::afd {
namespace {

// Undrained lists keep only their most recent events.
constexpr std::size_t kMaxListedFaults = 15;

void Append(std::deque<EventPtr>& list, EventPtr e) {
  list.push_back(std::move(e));
  while (list.size() > kMaxListedFaults) list.pop_front();
}

// A detector may report +Inf or NaN (a model that has seen no spread); the fault is
// real, and its event must still be one the API accepts: such a score is off the
// scale, the largest finite value.
double EventScore(double severity) {
  return std::isfinite(severity) ? severity : std::numeric_limits<double>::max();
}

std::vector<EventPtr> Drain(std::deque<EventPtr>& list) {
  std::vector<EventPtr> out(std::make_move_iterator(list.begin()),
                            std::make_move_iterator(list.end()));
  list.clear();
  return out;
}

}  // namespace

Result<std::unique_ptr<Detector>> createDetector(std::string_view name) {
  if (name == "stall") return std::unique_ptr<Detector>(NewStallDetector());
  if (name == "hold") return std::unique_ptr<Detector>(std::make_unique<HoldDetector>());
  if (name == "pile-up") return std::unique_ptr<Detector>(std::make_unique<PileUpDetector>());
  return Fail(fmt::format("afd: unknown detector \"{}\"", name));
}

EventPtr generateEvent(const Fault& fault, std::uint32_t ts) {
  auto e = std::make_shared<api::Event>();
  e->Start = ts;
  e->UUID = telemetry::Rand();
  e->Duration = static_cast<double>(fault.Duration);
  e->Score = EventScore(fault.Severity);
  return e;
}

Status FaultDetector::Register(const std::vector<std::string>& detector_names) {
  decltype(detectors_) fresh;
  for (const std::string& name : detector_names) {
    auto d = createDetector(name);
    if (!d) return Fail(d.error());
    fresh[name] = std::move(*d);
  }
  detectors_ = std::move(fresh);
  return Ok();
}

bool FaultDetector::AddObservations(const Observations& observations) {
  bool fault_in_progress = false;
  for (const auto& [name, detector] : detectors_) {
    const std::optional<telemetry::LittleObservation>& fed =
        detector->Input() == Signal::kHold ? observations.Hold : observations.CommandRate;
    if (!fed) continue;
    const telemetry::LittleObservation& o = *fed;
    std::optional<Fault> fault = detector->Judge(o);
    auto ongoing = ongoing_faults_.find(name);
    if (fault) {
      fault_in_progress = true;
      fault->Duration = 1;
      if (ongoing != ongoing_faults_.end()) {
        // The fault goes on: its one shared event grows in place. The larger
        // score wins.
        api::Event& e = *ongoing->second;
        e.Score = std::max(e.Score, EventScore(fault->Severity));
        e.Duration += o.Seconds;
        continue;
      }
      EventPtr e = generateEvent(*fault, o.Timestamp);
      e->Duration = o.Seconds;
      e->Category = name;
      ongoing_faults_.emplace(name, e);
      Append(unrecorded_faults_, std::move(e));
    } else if (ongoing != ongoing_faults_.end()) {
      Append(ended_faults_, std::move(ongoing->second));
      ongoing_faults_.erase(ongoing);
    }
  }
  return fault_in_progress;
}

std::vector<EventPtr> FaultDetector::UnrecordedFaults() { return Drain(unrecorded_faults_); }

std::vector<EventPtr> FaultDetector::EndedFaults() { return Drain(ended_faults_); }

std::vector<std::string> FaultDetector::DetectorNames() const {
  std::vector<std::string> names;
  for (const auto& [name, d] : detectors_) names.push_back(name);
  return names;
}

}  // namespace qm::afd
