// Records of hosts, agents and agent commands as the service sends and takes them.
// JSON: members in field order, as the field lists of the .cc file give them; rules in
// json_rules.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json_rules.h"

namespace qm::api {

struct Host {
  uint64_t ID = 0;           // "id"
  std::string UUID{};          // "uuid"
  uint32_t Created = 0;      // "created", Unix seconds
  uint32_t Updated = 0;      // "updated"
  uint32_t Deleted = 0;      // "deleted"
  uint32_t LastSeen = 0;     // "lastSeen"
  uint64_t Parent = 0;       // "parent"
  std::string Name{};          // "name"
  std::string Type{};          // "type"
  std::string Description{};   // "description"
  int64_t Status = 0;        // "status"
  std::optional<std::vector<std::string>> Tags{};  // "tags", null when there is none
  std::string Os{};                                // "os"
  std::string Arch{};                              // "arch"
  std::map<std::string, std::string> Options{};    // "options", omitted when empty
  uint32_t Discovered = 0;                       // "discovered"

  friend bool operator==(const Host&, const Host&) = default;
};

struct Agent {
  std::string Agent{};  // "agent": the agent's name
  uint64_t OsHost = 0;      // "osHost"
  uint64_t TargetHost = 0;  // "targetHost"
  std::string Version{};         // "version"
  std::string CurrentVersion{};  // "currentVersion"
  std::string Checksum{};        // "checksum"
  bool AutoUpgrade = false;    // "autoUpgrade"
  bool IsSupervisor = false;   // "isSupervisor"
  bool Running = false;        // "running"
  bool Enabled = false;        // "enabled"
  bool Active = false;         // "active"
  bool NeedsRestart = false;   // "needsRestart"
  int64_t CommandsPending = 0;  // "commandsPending"
  std::string Status{};           // "status"
  uint32_t LastSuccessTs = 0;   // "lastSuccessTs"
  uint32_t LastErrorTs = 0;     // "lastErrorTs"
  std::string LastErrorDesc{};    // "lastErrorDesc"
  std::string LastErrorEvent{};   // "lastErrorEvent"
  uint32_t LastSeen = 0;        // "lastSeen"

  friend bool operator==(const struct Agent&, const struct Agent&) = default;
};

struct Command {
  uint64_t Id = 0;      // "id"
  std::string Command{};  // "command"
  std::string Result{};   // "result"

  friend bool operator==(const struct Command&, const struct Command&) = default;
};

void to_json(Json& j, const Host& v);
void from_json(const Json& j, Host& v);
void to_json(Json& j, const Agent& v);
void from_json(const Json& j, Agent& v);
void to_json(Json& j, const Command& v);
void from_json(const Json& j, Command& v);

}  // namespace qm::api
