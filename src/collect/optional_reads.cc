#include "collect/optional_reads.h"

#include <string>

#include "services/checkin_table.h"

namespace qm::collect {

CommandGate OptionalGate(std::string_view command, std::string_view task,
                         std::chrono::nanoseconds retry) {
  return CommandGate(command, task, retry);
}

void ReportOptionalReads(std::string_view task, std::initializer_list<const CommandGate*> gates) {
  std::string why;
  for (const CommandGate* g : gates) {
    if (g->Why().empty()) continue;
    if (!why.empty()) why += "; ";
    why += g->Why();
  }
  services::Update(task, why.empty() ? services::kOK : services::kError, why);
}

}  // namespace qm::collect
