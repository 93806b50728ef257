#include "standin_routes.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>

namespace qm::tools {
namespace {

using Json = nlohmann::json;

struct Route {
  const char* method;
  std::regex path;  // matched against what follows "/v2"
  enum Kind { kCredentials, kAgentConfig, kAccept } kind;
};

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"GET", std::regex(R"(/hosts/\d+/credentials)"), Route::kCredentials},
      {"GET", std::regex(R"(/hosts/\d+/agents/[^/]+/config)"), Route::kAgentConfig},
      {"PUT", std::regex(R"(/hosts/\d+/agents/[^/]+/config/current)"), Route::kAccept},
      {"POST", std::regex(R"(/hosts/\d+/agents/[^/]+/checkin)"), Route::kAccept},
      {"POST", std::regex(R"(/hosts/\d+/agents/[^/]+/profiles/[^/]+)"), Route::kAccept},
      {"POST", std::regex(R"(/hosts/\d+/agents/[^/]+/log)"), Route::kAccept},
      {"PUT", std::regex(R"(/hosts/\d+/variables)"), Route::kAccept},
      {"POST", std::regex(R"(/events)"), Route::kAccept},
      {"POST", std::regex(R"(/queries/samples)"), Route::kAccept},
      {"GET", std::regex(R"(/ping)"), Route::kAccept},
      {"HEAD", std::regex(R"(/ping)"), Route::kAccept},
  };
  return routes;
}

std::string MapJson(const std::map<std::string, std::string>& m) { return Json(m).dump(); }

}  // namespace

StandinAnswer Answer(const StandinOptions& options, const StandinRequest& request) {
  if (!options.token.empty() && request.authorization != "Bearer " + options.token) {
    return {401, R"({"message":"invalid token"})"};
  }
  const std::size_t v2 = request.path.find("/v2/");
  if (v2 == std::string::npos) return {404, R"({"message":"not found"})"};
  const std::string rest = request.path.substr(v2 + 3);
  for (const Route& r : Routes()) {
    if (request.method != r.method || !std::regex_match(rest, r.path)) continue;
    switch (r.kind) {
      case Route::kCredentials:
        if (options.credentials.empty()) return {404, R"({"message":"no credentials"})"};
        return {200, MapJson(options.credentials)};
      case Route::kAgentConfig:
        return {200, MapJson(options.agentConfig)};
      case Route::kAccept:
        return {200, "{}"};
    }
  }
  return {404, R"({"message":"not found"})"};
}

std::string ReportLine(const StandinRequest& request, int status) {
  // Keys in a fixed order, so that lines read alike; the body keeps its own order.
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["method"] = request.method;
  line["path"] = request.path;
  if (!request.query.empty()) line["query"] = request.query;
  line["status"] = status;
  if (!request.body.empty()) {
    auto body = nlohmann::ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    line["body"] = body.is_discarded() ? nlohmann::ordered_json(request.body) : body;
  }
  // Bytes that are not UTF-8 are replaced rather than ending the stand-in.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qm::tools
