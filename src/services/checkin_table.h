// Package checkin, first half: the task status table.
//
// Every long-running task records its state here under its check-in name when it
// starts, as it works and when it ends; the check-in sender (checkin.h) sends the
// whole table to the service once a minute. Entries are never removed: an ended
// task stays in the report with its last status.
//
// Thread safety: every function may be called from any thread at any time, also
// before the sender exists. The table's lock is never held during network I/O.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "api/records.h"

namespace qm::services {

// Status words the tasks report.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kExited = "Exited";

// Records `task`'s state now. "Exited" is stored as "ExitedOK" after "", "OK",
// "Started" or "ExitedOK"; as "ExitedWarn" after "Warn" or "ExitedWarn"; as
// "Exited" after anything else. Never fails.
void Update(std::string_view task, std::string_view status, std::string_view event);

// The current entry of `task`; nullopt when it never reported.
std::optional<api::AgentTaskStatus> TaskStatus(std::string_view task);

namespace internal {

// The table's lock.
std::mutex& Mux();
// Every entry, in no particular order. Caller holds Mux().
std::vector<api::AgentTaskStatus> TasksLocked();

}  // namespace internal
}  // namespace qm::services
