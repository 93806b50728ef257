#include "services/checkin_table.h"

#include <map>
#include <string>

#include "telemetry/ts.h"

namespace qm::services {
namespace {

// Global: every task of every layer reports here by name, and the check-in sends
// the whole of it. Guarded by Mux(). Ordered by name only so that reports read the same way each
// minute; nothing relies on the order.
std::map<std::string, api::AgentTaskStatus, std::less<>>& Tasks() {
  static auto* tasks = new std::map<std::string, api::AgentTaskStatus, std::less<>>();
  return *tasks;
}

std::string_view ExitedAfter(std::string_view previous) {
  if (previous.empty() || previous == kOK || previous == kStarted || previous == "ExitedOK") {
    return "ExitedOK";
  }
  if (previous == kWarn || previous == "ExitedWarn") return "ExitedWarn";
  return kExited;
}

}  // namespace

namespace internal {

std::mutex& Mux() {
  // Never destroyed: tasks may still report while the process exits.
  static auto* mux = new std::mutex();
  return *mux;
}

std::vector<api::AgentTaskStatus> TasksLocked() {
  std::vector<api::AgentTaskStatus> out;
  out.reserve(Tasks().size());
  for (const auto& [name, entry] : Tasks()) out.push_back(entry);
  return out;
}

}  // namespace internal

void Update(std::string_view task, std::string_view status, std::string_view event) {
  const uint32_t now = telemetry::Now();
  std::lock_guard lock(internal::Mux());
  auto it = Tasks().find(task);
  if (it == Tasks().end()) it = Tasks().emplace(std::string(task), api::AgentTaskStatus{}).first;
  api::AgentTaskStatus& entry = it->second;
  if (status == kExited) status = ExitedAfter(entry.Status);
  // Assigned in place: the texts rarely change, so the per-tick update allocates nothing.
  entry.Name.assign(task);
  entry.Status.assign(status);
  entry.Event.assign(event);
  entry.Ts = now;
}

std::optional<api::AgentTaskStatus> TaskStatus(std::string_view task) {
  std::lock_guard lock(internal::Mux());
  auto it = Tasks().find(task);
  if (it == Tasks().end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::services
