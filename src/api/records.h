// The records the agent's own tasks build before they reach the service API: the
// Event that every part raising events fills, and the check-in records AgentStatus
// and AgentTaskStatus. Event also travels, as the same JSON, in the fault
// notification files shared with sibling agents.
//
// JSON: members in the order of the fields below (records.cc lists them once for both
// directions); json_rules.h gives the rules for empty, textual and absent members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json_rules.h"

namespace qm::api {

struct Event {
  uint32_t Start = 0;    // "start": when it began, Unix seconds
  std::string UUID{};      // "uuid": random hexadecimal identifier
  uint64_t Host = 0;     // "host": the service's host identifier
  std::string Type{};      // "type", e.g. "Agent Startup"
  std::string Category{};  // "category", omitted when empty
  std::string Metric{};    // "metric"
  double Duration = 0;   // "duration"
  std::string Level{};     // "level", e.g. "info"
  double Score = 0;      // "score"
  uint64_t Digest = 0;   // "digest", as text: a related query's identifier
  std::string Message{};   // "message"
  std::string Meta{};      // "meta"
  std::string Action{};    // "action", omitted when empty

  friend bool operator==(const Event&, const Event&) = default;
};

// The most bytes one event's JSON body may take. Events carry server text (client
// names, error texts, setting values), so every event is held to it on its way
// out (BoundEvent).
inline constexpr std::size_t kEventBodyBudget = 32 * 1024;

// The bytes of `e`'s JSON body; text that is not UTF-8 counts as replaced.
std::size_t EventBodySize(const Event& e);

// Cuts `e` to fit kEventBodyBudget: each short text (type, metric, level, ...) to
// 128 bytes, the message to 2048, and a meta that still does not fit becomes
// {"cut":true} (a meta is JSON, which a cut would break). True when it cut.
bool BoundEvent(Event& e);

struct AgentTaskStatus {
  std::string Name{};    // "name"
  std::string Status{};  // "status"
  std::string Event{};   // "event"
  uint32_t Ts = 0;     // "ts", Unix seconds

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

struct AgentStatus {
  int64_t Pid = 0;       // "pid"
  std::string Version{};   // "version"
  uint32_t Started = 0;  // "started": process start, Unix seconds
  std::string Sha{};       // "sha": the build's source revision
  uint32_t Ts = 0;       // "ts": this check-in, Unix seconds
  // "tasks": nullopt is written as null, an empty list as [].
  std::optional<std::vector<AgentTaskStatus>> Tasks{};

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

void to_json(Json& j, const Event& v);
void from_json(const Json& j, Event& v);
void to_json(Json& j, const AgentTaskStatus& v);
void from_json(const Json& j, AgentTaskStatus& v);
void to_json(Json& j, const AgentStatus& v);
void from_json(const Json& j, AgentStatus& v);

}  // namespace qm::api
