// Server events: compares the ServerState of each INFO read with the last read
// that had one and says what changed, as events for the event reporter:
//
//   "Redis Server Restart"              uptime went back, or run_id changed
//   "Redis Role Change"                 role changed (failover, REPLICAOF)
//   "Redis Replication Link Down"       a replica's master_link_status turned down
//   "Redis Replication Link Up"         ... and back up, with the time it was down
//   "Redis Persistence Failure"         a save or AOF status turned to err
//   "Redis Evictions Started"           evicted_keys rises after a quiet read
//
// A read without state (the server did not answer) is skipped: the next read is
// compared with the last one before the outage, so a restart inside an outage is
// still seen by its run_id. The first read only sets the baseline. A persistence
// status that is ok again gives a log line, not an event.
//
// The events carry type, metric, level and message; the caller adds host, start
// and identifier. Not thread-safe: each collector run owns its own.
//
//   collect::ServerEvents events;
//   for (api::Event& e : events.Next(state, steady_clock::now()).events) Send(e);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "collect/info_parse.h"

namespace qm::collect {

inline constexpr std::string_view kRestartEventType = "Redis Server Restart";
inline constexpr std::string_view kRoleChangeEventType = "Redis Role Change";
inline constexpr std::string_view kLinkDownEventType = "Redis Replication Link Down";
inline constexpr std::string_view kLinkUpEventType = "Redis Replication Link Up";
inline constexpr std::string_view kPersistenceEventType = "Redis Persistence Failure";
inline constexpr std::string_view kEvictionsEventType = "Redis Evictions Started";

class ServerEvents {
 public:
  using Clock = std::chrono::steady_clock;

  struct Changes {
    std::vector<api::Event> events;
    std::vector<std::string> log_lines;  // for the log, lower-case
  };

  // Compares `state` with the last state given that had a run_id or an uptime and
  // keeps it for the next call. `now` measures how long a link was down.
  Changes Next(const ServerState& state, Clock::time_point now);

 private:
  void Restart(const ServerState& cur, Changes& out) const;
  void Role(const ServerState& cur, Changes& out) const;
  void Link(const ServerState& cur, Clock::time_point now, Changes& out);
  void Persistence(const ServerState& cur, Changes& out) const;
  void Evictions(const ServerState& cur, Changes& out);

  std::optional<ServerState> last_;
  std::optional<Clock::time_point> link_down_at_;  // when a Link Down was raised
  bool evicting_ = false;                          // evicted_keys rose on the last read
};

}  // namespace qm::collect
