// A Redis stand-in for fault injection: a loopback server speaking just enough of
// the Redis protocol for the agent (AUTH, PING, INFO, CONFIG GET, and the commands
// a pool sends when a connection comes back), whose answers a test switches at
// run time to those of a server that is loading its data set or that has lost
// the client's authentication.
//
// Thread safety: SetMode may be called from any thread while clients are served.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace qm::reliability {

class RespStandin {
 public:
  enum class Mode {
    kServing,  // answers as a healthy server
    kLoading,  // every command but AUTH: "-LOADING ..."
    kNoAuth,   // every command but AUTH: "-NOAUTH ..."
  };

  RespStandin();

  int port() const { return server_.port(); }
  void SetMode(Mode mode) { mode_.store(mode); }

 private:
  void Serve(testing::ScriptedServer::Peer& peer);
  std::string Answer(const std::vector<std::string>& command) const;

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<Mode> mode_{Mode::kServing};
  std::atomic<long> commands_{0};
  testing::ScriptedServer server_;  // last: its threads use the members above
};

}  // namespace qm::reliability
