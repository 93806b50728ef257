/*
 * Binds the choices common to optional reads: gates are made with ReadNeed::kOptional, and reports
 * go through ReportReads with an empty second argument.
 */
#include "collect/optional_reads.h"

namespace qm::collect {

CommandGate OptionalGate(std::string_view command, std::string_view task,
                         std::chrono::nanoseconds retry) {
  return CommandGate(command, task, retry, ReadNeed::kOptional);
}

void ReportOptionalReads(std::string_view task, std::initializer_list<const CommandGate*> gates) {
  ReportReads(task, "", gates);
}

}  // namespace qm::collect
