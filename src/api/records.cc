/*
 * Maps Event, AgentTaskStatus and AgentStatus to and from JSON through one field table per type.
 * The to_json and from_json of a type walk the same table, so a member added there is both written
 * and read. AgentStatus holds a list of AgentTaskStatus, so the two tables work together on a
 * check-in. BoundEvent shortens an Event in place and measures it with EventBodySize, which
 * encodes it through that same table.
 */
#include "api/records.h"

#include <tuple>

#include "api/json_fields.h"
#include "base/format.h"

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

std::size_t EventBodySize(const Event& e) {
  // Compact form, without indentation. The replace handler matters because the library's default
  // one throws on text that is not valid UTF-8.
  return Json(e).dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

bool BoundEvent(Event& e) {
  constexpr std::size_t kShortText = 128;
  constexpr std::size_t kMessage = 2048;
  bool cut = false;
  auto keep = [&cut](std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    text.resize(CutText(text, max).size());
    cut = true;
  };
  for (std::string* s : {&e.UUID, &e.Type, &e.Category, &e.Metric, &e.Level, &e.Action}) {
    keep(*s, kShortText);
  }
  keep(e.Message, kMessage);
  // Measured after the cuts above, so a large meta survives if the rest leaves room. Replacing the
  // meta is enough: the cut texts hold at most 6 * 128 + 2048 = 2816 bytes, and even at six bytes
  // per escaped control character that is 16896 of the 32768 allowed.
  if (EventBodySize(e) > kEventBodyBudget) {
    e.Meta = R"({"cut":true})";
    cut = true;
  }
  return cut;
}

void to_json(Json& j, const AgentTaskStatus& v) {
  internal::WriteFields(j, v, kAgentTaskStatusFields);
}
void from_json(const Json& j, AgentTaskStatus& v) {
  internal::ReadFields(j, v, kAgentTaskStatusFields);
}

void to_json(Json& j, const AgentStatus& v) { internal::WriteFields(j, v, kAgentStatusFields); }
void from_json(const Json& j, AgentStatus& v) { internal::ReadFields(j, v, kAgentStatusFields); }

}  // namespace qm::api
