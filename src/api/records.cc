#include "api/records.h"

#include <tuple>

#include "api/json_fields.h"

namespace qm::api {
namespace {

using internal::Field;
using internal::kAsText;
using internal::kOmitEmpty;

constexpr std::tuple kEventFields{
    Field{"start", &Event::Start},
    Field{"uuid", &Event::UUID},
    Field{"host", &Event::Host},
    Field{"type", &Event::Type},
    Field{"category", &Event::Category, kOmitEmpty},
    Field{"metric", &Event::Metric},
    Field{"duration", &Event::Duration},
    Field{"level", &Event::Level},
    Field{"score", &Event::Score},
    Field{"digest", &Event::Digest, kAsText},
    Field{"message", &Event::Message},
    Field{"meta", &Event::Meta},
    Field{"action", &Event::Action, kOmitEmpty},
};

constexpr std::tuple kAgentTaskStatusFields{
    Field{"name", &AgentTaskStatus::Name},
    Field{"status", &AgentTaskStatus::Status},
    Field{"event", &AgentTaskStatus::Event},
    Field{"ts", &AgentTaskStatus::Ts},
};

constexpr std::tuple kAgentStatusFields{
    Field{"pid", &AgentStatus::Pid},         Field{"version", &AgentStatus::Version},
    Field{"started", &AgentStatus::Started}, Field{"sha", &AgentStatus::Sha},
    Field{"ts", &AgentStatus::Ts},           Field{"tasks", &AgentStatus::Tasks},
};

}  // namespace

void to_json(Json& j, const Event& v) { internal::WriteFields(j, v, kEventFields); }
void from_json(const Json& j, Event& v) { internal::ReadFields(j, v, kEventFields); }

void to_json(Json& j, const AgentTaskStatus& v) {
  internal::WriteFields(j, v, kAgentTaskStatusFields);
}
void from_json(const Json& j, AgentTaskStatus& v) {
  internal::ReadFields(j, v, kAgentTaskStatusFields);
}

void to_json(Json& j, const AgentStatus& v) { internal::WriteFields(j, v, kAgentStatusFields); }
void from_json(const Json& j, AgentStatus& v) { internal::ReadFields(j, v, kAgentStatusFields); }

}  // namespace qm::api
