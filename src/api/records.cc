#include "api/records.h"

namespace qm::api {

using internal::AsText;
using internal::JsonFloat;
using internal::Read;

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["metric"] = v.Metric;
  j["duration"] = JsonFloat(v.Duration);
  j["level"] = v.Level;
  j["score"] = JsonFloat(v.Score);
  j["digest"] = AsText(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
}

void from_json(const Json& j, Event& v) {
  Read(j, "start", v.Start);
  Read(j, "uuid", v.UUID);
  Read(j, "host", v.Host);
  Read(j, "type", v.Type);
  Read(j, "category", v.Category);
  Read(j, "metric", v.Metric);
  Read(j, "duration", v.Duration);
  Read(j, "level", v.Level);
  Read(j, "score", v.Score);
  internal::ReadText(j, "digest", v.Digest);
  Read(j, "message", v.Message);
  Read(j, "meta", v.Meta);
  Read(j, "action", v.Action);
}

void to_json(Json& j, const AgentTaskStatus& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = v.Ts;
}

void from_json(const Json& j, AgentTaskStatus& v) {
  Read(j, "name", v.Name);
  Read(j, "status", v.Status);
  Read(j, "event", v.Event);
  Read(j, "ts", v.Ts);
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  j["tasks"] = internal::ListOrNull(v.Tasks);
}

void from_json(const Json& j, AgentStatus& v) {
  Read(j, "pid", v.Pid);
  Read(j, "version", v.Version);
  Read(j, "started", v.Started);
  Read(j, "sha", v.Sha);
  Read(j, "ts", v.Ts);
  Read(j, "tasks", v.Tasks);
}

}  // namespace qm::api
