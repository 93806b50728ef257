// The API stand-in (tools/api) run as a process for end-to-end tests, with the
// requests it printed read back as JSON. It can be stopped and started again on
// the same port (connections refused meanwhile) and told to play a fault.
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

  // Ends the stand-in (SIGKILL): connections to its port are refused until Start.
  // Not with TLS: the restarted stand-in would have a new authority.
  void Stop();
  // Starts it again on the same port, with the same options.
  void Start();
  // Sets the fault played on every later request: "none", "status N", "slow MS" or
  // "cut", or with TLS "wrong-name" (tools/api/standin_routes.h). Fails the test when the stand-in
  // refuses.
  void SetFault(const std::string& fault);

  // Every request so far, in order, across restarts: {"method", "path", "query"?,
  // "status", "body"?}.
  std::vector<Json> Requests() const;
  // The first request of the running stand-in that satisfies `match`, waiting up to
  // `timeout`.
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& match,
                              std::chrono::milliseconds timeout = kPatience) const;
  // The first request of `method` whose path ends with `suffix`.
  std::optional<Json> WaitFor(std::string_view method, std::string_view suffix,
                              std::chrono::milliseconds timeout = kPatience) const;
  std::size_t Count(const std::function<bool(const Json&)>& match) const;

  // Matches a request by method and path suffix.
  static std::function<bool(const Json&)> Is(std::string method, std::string suffix);

 private:
  // Starts the process with `listen` ("host:port") and reads its base URI.
  void Launch(const std::string& listen);
  // The running stand-in, if any.
  const Process* Current() const;

  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Process>> processes_;  // earlier runs keep their lines
  bool running_ = false;
  bool tls_ = false;
  std::string uri_;
  int port_ = 0;
};

}  // namespace qm::e2e
