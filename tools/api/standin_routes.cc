#include "standin_routes.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace qm::tools {
namespace {

using Json = nlohmann::json;

struct Route {
  const char* method;
  // Matched segment by segment against what follows "/v2": "#" takes a decimal
  // number, "*" any one non-empty segment, anything else itself.
  std::string_view pattern;
  enum Kind { kCredentials, kAgentConfig, kAccept } kind;
};

// Each pass strips one slash and one segment from both sides, so "/hosts/#/credentials" takes
// "/hosts/7/credentials" in three passes but fails on "/hosts//credentials", where "#" meets an
// empty segment.
bool Matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && !path.empty()) {
    if (pattern[0] != '/' || path[0] != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    // For the last segment find() gives npos and substr() then takes all that is left.
    const std::string_view want = pattern.substr(0, pattern.find('/'));
    const std::string_view got = path.substr(0, path.find('/'));
    const bool ok = want == "*"   ? !got.empty()
                    : want == "#" ? !got.empty() && got.find_first_not_of("0123456789") ==
                                                        std::string_view::npos
                                  : want == got;
    if (!ok) return false;
    pattern.remove_prefix(want.size());
    path.remove_prefix(got.size());
  }
  // Both must be used up together: "/ping" does not match "/ping/", whose last slash remains.
  return pattern.empty() && path.empty();
}

const std::vector<Route>& Routes() {
  // Built once, on the first call. No two rows fit the same method and path, so their order does
  // not matter as long as that holds.
  static const std::vector<Route> kRoutes = {
      {"GET", "/hosts/#/credentials", Route::kCredentials},
      {"GET", "/hosts/#/agents/*/config", Route::kAgentConfig},
      {"PUT", "/hosts/#/agents/*/config/current", Route::kAccept},
      {"POST", "/hosts/#/agents/*/checkin", Route::kAccept},
      {"POST", "/hosts/#/agents/*/profiles/*", Route::kAccept},
      {"POST", "/hosts/#/agents/*/log", Route::kAccept},
      {"PUT", "/hosts/#/variables", Route::kAccept},
      {"POST", "/events", Route::kAccept},
      {"POST", "/queries/samples", Route::kAccept},
      {"GET", "/ping", Route::kAccept},
      {"HEAD", "/ping", Route::kAccept},
  };
  return kRoutes;
}

std::string MapJson(const std::map<std::string, std::string>& m) { return Json(m).dump(); }

}  // namespace

StandinAnswer Answer(const StandinOptions& options, const StandinRequest& request) {
  // Comes before the routes, so a wrong token gets 401 even on an unknown path.
  if (!options.token.empty() && request.authorization != "Bearer " + options.token) {
    return {401, R"({"message":"invalid token"})"};
  }
  const std::size_t v2 = request.path.find("/v2/");
  if (v2 == std::string::npos) return {404, R"({"message":"not found"})"};
  // Skips "/v2" but keeps the next slash, which Matches needs: "/api/v2/ping" leaves "/ping".
  const std::string rest = request.path.substr(v2 + 3);
  for (const Route& r : Routes()) {
    if (request.method != r.method || !Matches(r.pattern, rest)) continue;
    switch (r.kind) {
      case Route::kCredentials:
        if (options.credentials.empty()) return {404, R"({"message":"no credentials"})"};
        return {200, MapJson(options.credentials)};
      case Route::kAgentConfig:
        // Unlike empty credentials, an empty configuration is still a 200, with "{}".
        return {200, MapJson(options.agentConfig)};
      case Route::kAccept:
        return {200, "{}"};
    }
  }
  // Also reached when the path is known but the method is not.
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
    // Without exceptions, a body that is not JSON comes back as a discarded value, and the raw
    // text is reported as a string.
    auto body = nlohmann::ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    line["body"] = body.is_discarded() ? nlohmann::ordered_json(request.body) : body;
  }
  // Bytes that are not UTF-8 are replaced rather than ending the stand-in.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes *fault only on success, so a rejected text leaves the caller's fault as it was.
bool ParseFault(std::string_view text, StandinFault* fault) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto number = [](std::string_view digits, int* out) {
    // Eight digits are at most 99999999, which fits an int, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 8) return false;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    *out = n;
    return true;
  };
  StandinFault f;
  if (text == "none") {
    f.kind = StandinFault::kNone;
  } else if (text == "cut") {
    f.kind = StandinFault::kCut;
  } else if (text == "wrong-name") {
    f.kind = StandinFault::kWrongName;
  } else if (text.starts_with("status ")) {
    f.kind = StandinFault::kStatus;
    if (!number(text.substr(7), &f.value) || f.value < 100 || f.value > 599) return false;
  } else if (text.starts_with("slow ")) {
    f.kind = StandinFault::kSlow;
    if (!number(text.substr(5), &f.value)) return false;
  } else if (text.starts_with("pad ")) {
    f.kind = StandinFault::kPad;
    // The limit is 16777216, itself eight digits, so number() does not cut the range short.
    if (!number(text.substr(4), &f.value) || f.value > (16 << 20)) return false;
  } else {
    return false;
  }
  *fault = f;
  return true;
}

}  // namespace qm::tools
