// Sentinel events: compares what a Sentinel says of each primary it watches, read
// after read, and says what changed, as events for the event reporter:
//
//   "Redis Failover"                  a primary's address changed or its config
//                                     epoch advanced (old -> new address)
//   "Redis Primary Down"              a primary turned objectively down
//   "Redis Sentinel Quorum Lost"      the quorum check of a primary failed ...
//   "Redis Sentinel Quorum Regained"  ... and passed again
//   "Redis Sentinel Tilt"             the Sentinel entered tilt mode
//
// The Sentinel raises the epoch of a primary when its replica is promoted and
// switches the address when the failover ends, possibly a read later: an epoch
// that advanced alone waits one read for the address, so one failover gives one
// event. A primary seen for the first time, and the first read, only set the
// baseline; a primary up again and the end of tilt give log lines. Primary names
// are the Sentinel's configuration text: escaped and cut in messages. Not
// thread-safe: each collector run owns its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "collect/sentinel_replies.h"

namespace qm::collect {

inline constexpr std::string_view kFailoverEventType = "Redis Failover";
inline constexpr std::string_view kPrimaryDownEventType = "Redis Primary Down";
inline constexpr std::string_view kQuorumLostEventType = "Redis Sentinel Quorum Lost";
inline constexpr std::string_view kQuorumRegainedEventType = "Redis Sentinel Quorum Regained";
inline constexpr std::string_view kTiltEventType = "Redis Sentinel Tilt";

class SentinelEvents {
 public:
  struct Changes {
    std::vector<api::Event> events;
    std::vector<std::string> log_lines;  // for the log, lower-case
  };

  Changes Next(const SentinelRead& read);

 private:
  struct Known {
    std::string address;  // "ip:port" as last reported
    std::int64_t config_epoch = 0;
    bool epoch_waits = false;  // the epoch advanced, the address not yet
    bool o_down = false;
    std::optional<bool> quorum;
  };

  void Primary(const SentinelPrimary& p, std::optional<bool> quorum, Known& k, Changes& out) const;

  std::map<std::string, Known, std::less<>> known_;
  std::optional<bool> tilt_;
};

// A primary's name as a message shows it: escaped, at most 64 characters.
std::string PrimaryNameForMessage(std::string_view name);

}  // namespace qm::collect
