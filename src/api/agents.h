// Service operations on a host's agents: listing, check-in, commands, configuration,
// log and profile uploads. Each is one request through Client::makeRequest; see
// client.h for the errors they share. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/host_records.h"
#include "api/records.h"
#include "api/response.h"
#include "api/stream.h"

namespace qm::api {

class Client;
using StringMap = std::map<std::string, std::string>;

class AgentsService {
 public:
  explicit AgentsService(Client& client) : client_(client) {}

  // GET /hosts/<host>/agents.
  OutcomeOf<std::vector<Agent>> List(uint64_t host);
  // PUT /hosts/<host>/agents with the list; answers a string map.
  OutcomeOf<StringMap> Put(uint64_t host, const std::vector<Agent>& agents);
  // POST /hosts/<host>/agents/<agent>/checkin with the status.
  Outcome CheckIn(uint64_t host, std::string_view agent, const AgentStatus& info);
  // GET /hosts/<host>/agents/<agentType>/commands.
  OutcomeOf<std::vector<Command>> ListCommands(uint64_t host, std::string_view agentType);
  // PUT /hosts/<host>/agents/<agentType>/commands/<command.Id> with the command.
  Outcome UpdateCommand(uint64_t host, std::string_view agentType, const Command& command);
  // PUT /hosts/<host>/agents/<agent>/config with the map; answers a string map.
  OutcomeOf<StringMap> SetConfig(uint64_t host, std::string_view agent, const StringMap& config);
  // GET /hosts/<hostID>/agents/<agentType>/config, with the JSON body {}.
  OutcomeOf<StringMap> GetConfig(uint64_t hostID, std::string_view agentType);
  // GET /hosts/<hostID>/agents/<agentType>/config/current, with the JSON body {}.
  OutcomeOf<StringMap> GetCurrentConfig(uint64_t hostID, std::string_view agentType);
  // PUT /hosts/<hostID>/agents/<agentType>/config/current with the map.
  Outcome ReportConfig(uint64_t hostID, std::string_view agentType, const StringMap& config);
  // POST /hosts/<hostID>/agents/<agentType>/log?id=<logID>: the text as "text/plain",
  // gzip-compressed while it is read. `text` is closed once the request ends.
  Outcome SendLog(uint64_t hostID, std::string_view agentType, uint64_t logID, Reader& text);
  // POST /hosts/<host>/agents/<agent>/profiles/<profile>: the bytes as one JSON
  // string of their Base64 text.
  Outcome SendProfile(uint64_t host, std::string_view agent, std::string_view profile,
                    std::string_view data);

 private:
  Client& client_;
};

}  // namespace qm::api
