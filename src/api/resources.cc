// The resource operations: each builds its path, parameters and body and hands
// them to Client::makeRequest, with the answer limit of api/answer_limits.h when
// it decodes the answer.
#include <string>

#include "api/client.h"
#include "base/format.h"

namespace qm::api {
namespace {

std::string Id(uint64_t v) { return std::to_string(v); }

// Appends rest as given, so rest must bring its own leading slash: host 7, agent "x" and rest
// "/config" give "/hosts/7/agents/x/config". It may also end in a query part, as in SendLog.
std::string AgentPath(uint64_t host, std::string_view agent, std::string_view rest = "") {
  std::string p = "/hosts/" + Id(host) + "/agents/";
  p += agent;
  p += rest;
  return p;
}

// A list container's "data" member.
template <class T>
struct DataList {
  // Stays nullopt until a decoder fills it; WithList then leaves the result's list empty, so
  // callers of the list operations see a plain vector in both cases.
  std::optional<std::vector<T>> data;
};

template <class T>
Decoder DecodeData(DataList<T>& target) {
  // The decoder refers to target and does not own it, so the DataList has to outlive the request.
  // Callers keep it as a local and hand it to WithList once makeRequest has returned.
  return [&target](const Json& j) { internal::Read(j, "data", target.data); };
}

// A decoded list container becomes the operation's result, failed call or not.
template <class T>
OutcomeOf<std::vector<T>> WithList(Outcome r, DataList<T>& list) {
  OutcomeOf<std::vector<T>> out;
  // Assigning through the base reference moves response and error together and leaves the value
  // member alone, which is filled separately.
  static_cast<Outcome&>(out) = std::move(r);
  if (list.data) out.value = std::move(*list.data);
  return out;
}

// The counterpart of WithList for answers that are decoded whole, without a "data" container
// around them.
template <class T>
OutcomeOf<T> WithValue(Outcome r, T value) {
  OutcomeOf<T> out;
  static_cast<Outcome&>(out) = std::move(r);
  out.value = std::move(value);
  return out;
}

// Shared by the operations that put their arguments into the path or the body. It is const, so no
// call can leave a parameter behind for the next one.
const Params kNoParams;

// The text a filter value travels as: numbers in decimal, strings verbatim.
std::string FilterText(const Json& v) {
  // Strings are taken out directly because dump() would put them in JSON quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Must come before the integer test, which is also true for unsigned values:
  // 18446744073709551615 read as int64_t would travel as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return FormatFloatGeneral(v.get<double>());
  // Null, arrays and objects end up here and travel as compact JSON, so a null value becomes the
  // text "null".
  return v.dump();
}

}  // namespace

// The error is built on the first call and lives until the program ends, so the returned reference
// stays valid and does not depend on the order in which static objects of other source files are
// set up.
const Error& ErrEmptyHostType() {
  static const Error kErr("empty host type");
  return kErr;
}

// --- agents ---

OutcomeOf<std::vector<Agent>> AgentsService::List(uint64_t host) {
  DataList<Agent> list;
  Outcome r = client_.makeRequest("GET", "/hosts/" + Id(host) + "/agents", kNoParams, Body(),
                                  DecodeData(list), limits::kListAgents);
  return WithList(std::move(r), list);
}

OutcomeOf<StringMap> AgentsService::Put(uint64_t host, const std::vector<Agent>& agents) {
  StringMap out;
  Outcome r = client_.makeRequest("PUT", "/hosts/" + Id(host) + "/agents", kNoParams,
                                  Body::JSON(agents), DecodeInto(out), limits::Map("put agents"));
  // The request is a statement of its own because its decoder writes into out. As two arguments of
  // one call, the request and the move of out would have no fixed order, and out could be moved
  // before it was filled.
  return WithValue(std::move(r), std::move(out));
}

Outcome AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& info) {
  // No decoder is passed, so the caller learns the result from the error, the status and the
  // headers alone.
  return client_.makeRequest("POST", AgentPath(host, agent, "/checkin"), kNoParams,
                             Body::JSON(info));
}

OutcomeOf<std::vector<Command>> AgentsService::ListCommands(uint64_t host,
                                                          std::string_view agentType) {
  DataList<Command> list;
  Outcome r = client_.makeRequest("GET", AgentPath(host, agentType, "/commands"), kNoParams, Body(),
                                  DecodeData(list), limits::kListCommands);
  return WithList(std::move(r), list);
}

Outcome AgentsService::UpdateCommand(uint64_t host, std::string_view agentType,
                                   const Command& command) {
  // Path and body take the identifier from the same command, so the two cannot disagree.
  return client_.makeRequest("PUT", AgentPath(host, agentType, "/commands/" + Id(command.Id)),
                             kNoParams, Body::JSON(command));
}

// Writes to "/config", which GetConfig reads, and returns the map the service answers with.
// ReportConfig writes to "/config/current", which GetCurrentConfig reads, and decodes nothing.
OutcomeOf<StringMap> AgentsService::SetConfig(uint64_t host, std::string_view agent,
                                            const StringMap& config) {
  StringMap out;
  Outcome r =
      client_.makeRequest("PUT", AgentPath(host, agent, "/config"), kNoParams, Body::JSON(config),
                          DecodeInto(out), limits::Map("set agent config"));
  return WithValue(std::move(r), std::move(out));
}

OutcomeOf<StringMap> AgentsService::GetConfig(uint64_t hostID, std::string_view agentType) {
  StringMap out;
  // Unlike List and ListCommands, this GET carries a body: an empty map encoded as JSON.
  Outcome r = client_.makeRequest("GET", AgentPath(hostID, agentType, "/config"), kNoParams,
                                  Body::JSON(StringMap{}), DecodeInto(out),
                                  limits::Map("get agent config"));
  return WithValue(std::move(r), std::move(out));
}

OutcomeOf<StringMap> AgentsService::GetCurrentConfig(uint64_t hostID, std::string_view agentType) {
  StringMap out;
  Outcome r = client_.makeRequest("GET", AgentPath(hostID, agentType, "/config/current"), kNoParams,
                                  Body::JSON(StringMap{}), DecodeInto(out),
                                  limits::Map("get current agent config"));
  return WithValue(std::move(r), std::move(out));
}

Outcome AgentsService::ReportConfig(uint64_t hostID, std::string_view agentType,
                                    const StringMap& config) {
  return client_.makeRequest("PUT", AgentPath(hostID, agentType, "/config/current"), kNoParams,
                             Body::JSON(config));
}

// The stream holds just the address of text, so the reader must stay alive until the call returns,
// and its content is consumed rather than copied here. The log's identifier travels in the query
// part of the path, which is why no parameters are passed.
Outcome AgentsService::SendLog(uint64_t hostID, std::string_view agentType, uint64_t logID,
                             Reader& text) {
  return client_.makeRequest("POST", AgentPath(hostID, agentType, "/log?id=" + Id(logID)),
                             kNoParams,
                             Body::Raw(Stream{.content = &text,
                                              .contentType = "text/plain",
                                              .gzipIt = true}));
}

Outcome AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view profile,
                                 std::string_view data) {
  // JSON strings cannot carry arbitrary bytes, so the data goes out as Base64. The body is one
  // bare JSON string, not an object, and a third larger than the data: 300 bytes become 400
  // characters plus the quotes.
  return client_.makeRequest("POST", AgentPath(host, agent, "/profiles/" + std::string(profile)),
                             kNoParams, Body::JSON(Base64Encode(data)));
}

// --- hosts ---

OutcomeOf<std::vector<Host>> HostsService::List(const std::vector<HostFilter>& filters) {
  Params params;
  for (const auto& filter : filters) {
    // The filters are merged into one parameter set. When two filters hold the same key, the later
    // one replaces the earlier: type "a" followed by type "b" sends just "b".
    for (const auto& [key, value] : filter) params[key] = FilterText(value);
  }
  DataList<Host> list;
  Outcome r = client_.makeRequest("GET", "/hosts", params, Body::JSON(StringMap{}),
                                  DecodeData(list), limits::kListHosts);
  return WithList(std::move(r), list);
}

OutcomeOf<Host> HostsService::Create(const Host& host) {
  // Filled from the service's answer and not from the argument, so a call that decodes nothing
  // returns a default Host rather than a copy of host.
  Host created;
  Outcome r = client_.makeRequest("POST", "/hosts", kNoParams, Body::JSON(host),
                                  DecodeInto(created), limits::kCreateHost);
  return WithValue(std::move(r), std::move(created));
}

OutcomeOf<StringMap> HostsService::GetConfig(uint64_t hostID) {
  StringMap out;
  Outcome r = client_.makeRequest("GET", "/hosts/" + Id(hostID) + "/config", kNoParams, Body(),
                                  DecodeInto(out), limits::Map("get host config"));
  return WithValue(std::move(r), std::move(out));
}

OutcomeOf<StringMap> HostsService::GetCredentials(uint64_t hostID, std::string_view hostType) {
  // Answered before any request is made. The outcome then has an error but no response, so a
  // caller must not read the response without testing for it.
  if (hostType.empty()) {
    return WithValue(Outcome{.response = std::nullopt, .error = ErrEmptyHostType()}, StringMap{});
  }
  StringMap out;
  Outcome r = client_.makeRequest(
      "GET", "/hosts/" + Id(hostID) + "/credentials?type=" + std::string(hostType), kNoParams,
      Body::JSON(StringMap{}), DecodeInto(out), limits::Map("get credentials"));
  return WithValue(std::move(r), std::move(out));
}

Outcome HostsService::SetCredentials(uint64_t hostID, std::string_view hostType,
                                   const StringMap& creds) {
  if (hostType.empty()) return Outcome{.response = std::nullopt, .error = ErrEmptyHostType()};
  return client_.makeRequest(
      "PUT", "/hosts/" + Id(hostID) + "/credentials?type=" + std::string(hostType), kNoParams,
      Body::JSON(creds));
}

// Takes free JSON instead of a Host, so the body holds just the members the caller put there, not
// a full record with default values.
Outcome HostsService::ModifyProperties(uint64_t hostId, const Json& changes) {
  return client_.makeRequest("PUT", "/hosts/" + Id(hostId), kNoParams, Body::JSON(changes));
}

Outcome HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return client_.makeRequest("PUT", "/hosts/" + Id(host) + "/variables", kNoParams,
                             Body::JSON(variables));
}

// --- events and ping ---

Outcome EventsService::Create(const Event& event) {
  return client_.makeRequest("POST", "/events", kNoParams, Body::JSON(event));
}

Outcome PingService::Ping() { return ping("/ping"); }
Outcome PingService::AuthPing() { return ping("/ping?auth=1"); }

Outcome PingService::ping(std::string_view path) {
  Outcome r = client_.makeRequest("HEAD", path, kNoParams, Body());
  // makeRequest reports statuses above 299 itself, but a 204 would pass as a success. Here
  // anything other than 200 becomes an error, such as "HTTP Status Code: 204 No Content", with the
  // response kept beside it. Testing ok() first keeps an earlier error from being overwritten.
  if (r.ok() && r.response && r.response->StatusCode != 200) {
    r.error = Error("HTTP Status Code: " + r.response->Status, ErrorKind::kHttpStatus);
  }
  return r;
}

// --- queries and metrics ---

Outcome QueriesService::Create(const Query& query) {
  return client_.makeRequest("POST", "/queries", kNoParams, Body::JSON(query));
}

// Shares its path with Create; the method tells them apart, PUT with a list here and POST with a
// single query there.
Outcome QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return client_.makeRequest("PUT", "/queries", kNoParams, Body::JSON(queries));
}

Outcome QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return client_.makeRequest("POST", "/queries/samples", kNoParams, Body::JSON(samples));
}

OutcomeOf<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& f) {
  Params params;
  params["query"] = Id(f.Query);
  // Hosts travel as one comma-separated parameter: 3 and 8 give "3,8". With no hosts the parameter
  // is still set, to an empty text.
  std::string hosts;
  for (size_t i = 0; i < f.Hosts.size(); ++i) {
    if (i > 0) hosts += ',';
    hosts += Id(f.Hosts[i]);
  }
  params["host"] = hosts;
  params["from"] = Id(f.From);
  params["until"] = Id(f.Until);
  if (f.NestText) params["nest"] = "text";
  // Zero means that no limit is sent, not a limit of zero samples.
  if (f.Limit > 0) params["limit"] = Id(f.Limit);
  // This answer is a bare JSON array, so it is decoded straight into the vector and not through
  // DataList.
  std::vector<QuerySample> out;
  Outcome r = client_.makeRequest("GET", "/queries/samples", params, Body(), DecodeInto(out),
                                  limits::kListSamples);
  return WithValue(std::move(r), std::move(out));
}

Outcome MetricsService::AddSeries(const std::vector<HostMetrics>& metrics) {
  return client_.makeRequest("POST", "/metrics/series", kNoParams, Body::JSON(metrics));
}

}  // namespace qm::api
