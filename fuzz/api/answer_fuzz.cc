// Feeds arbitrary bytes, as the body of a service answer, to the bounded JSON
// parser with small limits, and reads what it returns into the records the agent
// asks the service for. Any crash, leak or sanitizer report is a bug; so is a
// value returned beyond the limits.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/agents.h"
#include "api/answer.h"
#include "api/host_records.h"
#include "api/records.h"

namespace {

constexpr qm::api::AnswerLimits kLimits{.max_depth = 4, .max_values = 32};

// The deepest nesting of arrays and objects in `j` (a scalar is 0), and the
// values it holds, counted as the parser counts them.
void Measure(const qm::api::Json& j, std::size_t depth, std::size_t& deepest, std::size_t& values) {
  ++values;
  if (!j.is_structured()) return;
  ++depth;
  if (depth > deepest) deepest = depth;
  for (const auto& child : j) Measure(child, depth, deepest, values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = qm::api::ParseAnswer(body, kLimits);
  if (!parsed || !*parsed) return 0;
  const qm::api::Json& j = **parsed;
  std::size_t deepest = 0, values = 0;
  Measure(j, 0, deepest, values);
  if (deepest > kLimits.max_depth || values > kLimits.max_values) __builtin_trap();

  // What the agent decodes: credentials and configuration maps, agent and
  // command lists.
  qm::api::StringMap map;
  (void)qm::api::internal::ReadValue(j, map);
  std::vector<qm::api::Agent> agents;
  (void)qm::api::internal::ReadValue(j, agents);
  std::vector<qm::api::Command> commands;
  (void)qm::api::internal::ReadValue(j, commands);
  return 0;
}
