// The gates of the cluster and Sentinel reads, which the agent may go without: a
// node or Sentinel whose ACL refuses one switches that read off alone. Every such
// gate is made here, and the check-in status of the tasks that hold them is
// worked out here, so how a refused optional read shows is decided in one place.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "collect/command_gate.h"

namespace qm::collect {

// A gate for an optional read of `task`: refused, it gives the task "Warn".
CommandGate OptionalGate(std::string_view command, std::string_view task,
                         std::chrono::nanoseconds retry);

// Reports `task` alive: "Warn" with the refusals of `gates` (joined by "; "), or OK.
void ReportOptionalReads(std::string_view task, std::initializer_list<const CommandGate*> gates);

}  // namespace qm::collect
