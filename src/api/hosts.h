// Service operations on hosts: listing and creating them, their configuration,
// credentials, properties and variables. Each is one request through
// Client::makeRequest; see client.h for the errors they share. Safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/agents.h"
#include "api/host_records.h"
#include "api/json_rules.h"
#include "api/response.h"

namespace qm::api {

class Client;

// "empty host type": returned, without sending anything, by the credential
// operations for an empty host type.
const Error& ErrEmptyHostType();

// One filter of HostsService::List: parameter name to value. Values travel in their
// plain text form (numbers in decimal, strings verbatim, booleans as true/false).
using HostFilter = std::map<std::string, Json>;

class HostsService {
 public:
  explicit HostsService(Client& client) : client_(client) {}

  // GET /hosts with the JSON body {} and the filters as query parameters; a key met
  // again in a later filter overrides the earlier value.
  OutcomeOf<std::vector<Host>> List(const std::vector<HostFilter>& filters);
  // POST /hosts with the host; answers the host as created.
  OutcomeOf<Host> Create(const Host& host);
  // GET /hosts/<hostID>/config.
  OutcomeOf<StringMap> GetConfig(uint64_t hostID);
  // GET /hosts/<hostID>/credentials?type=<hostType>, with the JSON body {}.
  OutcomeOf<StringMap> GetCredentials(uint64_t hostID, std::string_view hostType);
  // PUT /hosts/<hostID>/credentials?type=<hostType> with the map.
  Outcome SetCredentials(uint64_t hostID, std::string_view hostType, const StringMap& creds);
  // PUT /hosts/<hostId> with `changes` as JSON.
  Outcome ModifyProperties(uint64_t hostId, const Json& changes);
  // PUT /hosts/<host>/variables with the map.
  Outcome ReportVariables(uint64_t host, const StringMap& variables);

 private:
  Client& client_;
};

}  // namespace qm::api
