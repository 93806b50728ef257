#include "api/host_records.h"

namespace qm::api {

using internal::Read;

void to_json(Json& j, const Host& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["uuid"] = v.UUID;
  j["created"] = v.Created;
  j["updated"] = v.Updated;
  j["deleted"] = v.Deleted;
  j["lastSeen"] = v.LastSeen;
  j["parent"] = v.Parent;
  j["name"] = v.Name;
  j["type"] = v.Type;
  j["description"] = v.Description;
  j["status"] = v.Status;
  j["tags"] = internal::ListOrNull(v.Tags);
  j["os"] = v.Os;
  j["arch"] = v.Arch;
  if (!v.Options.empty()) j["options"] = v.Options;
  j["discovered"] = v.Discovered;
}

void from_json(const Json& j, Host& v) {
  Read(j, "id", v.ID);
  Read(j, "uuid", v.UUID);
  Read(j, "created", v.Created);
  Read(j, "updated", v.Updated);
  Read(j, "deleted", v.Deleted);
  Read(j, "lastSeen", v.LastSeen);
  Read(j, "parent", v.Parent);
  Read(j, "name", v.Name);
  Read(j, "type", v.Type);
  Read(j, "description", v.Description);
  Read(j, "status", v.Status);
  Read(j, "tags", v.Tags);
  Read(j, "os", v.Os);
  Read(j, "arch", v.Arch);
  Read(j, "options", v.Options);
  Read(j, "discovered", v.Discovered);
}

void to_json(Json& j, const Agent& v) {
  j = Json::object();
  j["agent"] = v.Agent;
  j["osHost"] = v.OsHost;
  j["targetHost"] = v.TargetHost;
  j["version"] = v.Version;
  j["currentVersion"] = v.CurrentVersion;
  j["checksum"] = v.Checksum;
  j["autoUpgrade"] = v.AutoUpgrade;
  j["isSupervisor"] = v.IsSupervisor;
  j["running"] = v.Running;
  j["enabled"] = v.Enabled;
  j["active"] = v.Active;
  j["needsRestart"] = v.NeedsRestart;
  j["commandsPending"] = v.CommandsPending;
  j["status"] = v.Status;
  j["lastSuccessTs"] = v.LastSuccessTs;
  j["lastErrorTs"] = v.LastErrorTs;
  j["lastErrorDesc"] = v.LastErrorDesc;
  j["lastErrorEvent"] = v.LastErrorEvent;
  j["lastSeen"] = v.LastSeen;
}

void from_json(const Json& j, Agent& v) {
  Read(j, "agent", v.Agent);
  Read(j, "osHost", v.OsHost);
  Read(j, "targetHost", v.TargetHost);
  Read(j, "version", v.Version);
  Read(j, "currentVersion", v.CurrentVersion);
  Read(j, "checksum", v.Checksum);
  Read(j, "autoUpgrade", v.AutoUpgrade);
  Read(j, "isSupervisor", v.IsSupervisor);
  Read(j, "running", v.Running);
  Read(j, "enabled", v.Enabled);
  Read(j, "active", v.Active);
  Read(j, "needsRestart", v.NeedsRestart);
  Read(j, "commandsPending", v.CommandsPending);
  Read(j, "status", v.Status);
  Read(j, "lastSuccessTs", v.LastSuccessTs);
  Read(j, "lastErrorTs", v.LastErrorTs);
  Read(j, "lastErrorDesc", v.LastErrorDesc);
  Read(j, "lastErrorEvent", v.LastErrorEvent);
  Read(j, "lastSeen", v.LastSeen);
}

void to_json(Json& j, const Command& v) {
  j = Json::object();
  j["id"] = v.Id;
  j["command"] = v.Command;
  j["result"] = v.Result;
}

void from_json(const Json& j, Command& v) {
  Read(j, "id", v.Id);
  Read(j, "command", v.Command);
  Read(j, "result", v.Result);
}

}  // namespace qm::api
