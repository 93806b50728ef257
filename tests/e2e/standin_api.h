// The API stand-in (tools/api) run as a process for end-to-end tests, with the
// requests it printed read back as JSON.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace qm::e2e {

using Json = nlohmann::json;

class StandinApi {
 public:
  struct Options {
    std::map<std::string, std::string> credentials{};  // none: the credentials route is 404
    std::map<std::string, std::string> agentConfig{};
    std::string token{};
    std::string tlsDir{};  // set: HTTPS, with the authority's certificate in tlsDir/ca.pem
  };
  explicit StandinApi(const Options& options);

  // The agent's api-uri: "http://127.0.0.1:<port>/api" ("https://" with tlsDir).
  const std::string& uri() const { return uri_; }

  // Every request so far, in order: {"method", "path", "query"?, "status", "body"?}.
  std::vector<Json> Requests() const;
  // The first request that satisfies `match`, waiting up to `timeout`.
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& match,
                              std::chrono::milliseconds timeout = kPatience) const;
  // The first request of `method` whose path ends with `suffix`.
  std::optional<Json> WaitFor(std::string_view method, std::string_view suffix,
                              std::chrono::milliseconds timeout = kPatience) const;
  std::size_t Count(const std::function<bool(const Json&)>& match) const;

  // Matches a request by method and path suffix.
  static std::function<bool(const Json&)> Is(std::string method, std::string suffix);

 private:
  std::unique_ptr<Process> process_;
  std::string uri_;
};

}  // namespace qm::e2e
