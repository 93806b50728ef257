// Memory advice: the server's own memory doctor rules, weighed in the agent from
// the figures of each INFO read (ServerState::memory), so that servers that refuse
// MEMORY DOCTOR (managed services often do) are advised too. Each verdict is an
// event when it turns on:
//
//   "Redis Memory Fragmentation High"     the resident set is much larger than
//                                         what is allocated: fragmentation 1.4 and
//                                         10 MiB, or allocator fragmentation,
//                                         allocator RSS or process RSS overhead
//                                         1.1 and 10 MiB
//   "Redis Memory Peak Far Above Usage"   the peak is above 1.5 times used memory
//   "Redis Client Memory High"            normal clients hold above 200 KiB each
//                                         on average
//   "Redis Replication Backlog Large"     the replication buffers kept for replicas
//                                         are above 10 MiB (Redis 7, shared by all
//                                         replicas; before, per replica on average)
//
// Thresholds and comparisons are the doctor's; below 5 MiB of used memory it says
// the instance is empty and gives no verdict, and so does the advice (a verdict
// that was on turns off). The ratios are INFO's, printed to two decimals: one
// printed at the threshold ("1.40") gives no verdict. A read without used_memory
// (the server did not answer) leaves the verdicts as they were. The event
// reporter throttles the four types to one per resend period, so a verdict that
// turns off and on again inside the period is sent once.
//
// Cheap: a read that changes no verdict allocates nothing. Not thread-safe: the
// INFO collector owns one.
//
//   collect::MemoryAdvice advice;
//   for (api::Event& e : advice.Next(state).events) Send(e);
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "collect/info_parse.h"

namespace qm::collect {

inline constexpr std::string_view kFragmentationEventType = "Redis Memory Fragmentation High";
inline constexpr std::string_view kMemoryPeakEventType = "Redis Memory Peak Far Above Usage";
inline constexpr std::string_view kClientMemoryEventType = "Redis Client Memory High";
inline constexpr std::string_view kReplicationBufferEventType = "Redis Replication Backlog Large";

// The four event types, for the event reporter's throttle.
inline constexpr std::array<std::string_view, 4> kMemoryAdviceEventTypes = {
    kFragmentationEventType, kMemoryPeakEventType, kClientMemoryEventType,
    kReplicationBufferEventType};

// The doctor's verdicts on one read; all false below its minimum of used memory.
struct MemoryVerdicts {
  bool fragmentation = false;
  bool peak = false;
  bool clients = false;
  bool replicas = false;
  friend bool operator==(const MemoryVerdicts&, const MemoryVerdicts&) = default;
};

// The verdicts on `state`, or nullopt when it has no used_memory. A rule whose
// figures the report lacks (an older server, another allocator) holds no verdict.
std::optional<MemoryVerdicts> WeighMemory(const ServerState& state);

class MemoryAdvice {
 public:
  struct Changes {
    std::vector<api::Event> events;
    std::vector<std::string> log_lines;  // none: kept for the collector's SendEvents
  };

  // The events of the verdicts that turned on since the last read with
  // used_memory (on the first such read: every verdict that holds).
  Changes Next(const ServerState& state);

 private:
  MemoryVerdicts on_;
};

}  // namespace qm::collect
