// Running as the child of a supervisor process.
//
// A supervisor that starts the agent sets "__QM_SUPERVISOR" to a non-empty value;
// such a child takes no single-instance lock (the supervisor keeps one copy
// alive). With the exact value "streams:1" the supervisor also hands over file
// descriptors 3 and 4, on which the agent's standard output and error arrive; they
// are copied into the log.
#pragma once

#include <string_view>
#include <thread>
#include <vector>

namespace qm::services {

inline constexpr std::string_view kSupervisorVariable = "__QM_SUPERVISOR";

// True when "__QM_SUPERVISOR" is set to a non-empty value.
bool IsSupervisorChild();

// When "__QM_SUPERVISOR" is exactly "streams:1": copies descriptor 3 into the log
// at WARN with the prefix "(stdout)" and descriptor 4 with "(stderr)", each on
// its own task (log::WriteStream), and returns at once with the copiers' threads,
// which the caller owns (destroying one stops and joins it). Otherwise, and for a
// descriptor that is not open, starts nothing.
[[nodiscard]] std::vector<std::jthread> LogStdStreams();

}  // namespace qm::services
