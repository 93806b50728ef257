// Service operations on events and the reachability check. Safe to call from any
// thread.
#pragma once

#include <string_view>

#include "api/records.h"
#include "api/response.h"

namespace qm::api {

class Client;

class EventsService {
 public:
  explicit EventsService(Client& client) : client_(client) {}

  // POST /events with the event.
  Outcome Create(const Event& event);

 private:
  Client& client_;
};

class PingService {
 public:
  explicit PingService(Client& client) : client_(client) {}

  // HEAD /ping, and HEAD /ping?auth=1 (which also checks the token). Only the status
  // 200 counts as success: any other answer, 2xx included, fails with
  // "HTTP Status Code: " and the status text.
  Outcome Ping();
  Outcome AuthPing();

 private:
  Outcome ping(std::string_view path);

  Client& client_;
};

}  // namespace qm::api
