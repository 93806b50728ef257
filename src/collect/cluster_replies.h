// Readers of the CLUSTER INFO and CLUSTER NODES replies of a cluster node, and the
// specimens CLUSTER INFO gives. Both replies are text from the server: a reply of
// the wrong shape fails with an error naming the command and the line at fault,
// and nothing in it is trusted to be well formed or small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "telemetry/records.h"

namespace qm::collect {

// What CLUSTER INFO says of the cluster, as the node sees it.
struct ClusterInfo {
  bool state_ok = false;  // cluster_state: "ok" or "fail"
  std::int64_t slots_assigned = 0;
  std::int64_t slots_ok = 0;
  std::int64_t slots_pfail = 0;
  std::int64_t slots_fail = 0;
  std::int64_t known_nodes = 0;
  std::int64_t size = 0;  // primaries serving at least one slot
  std::int64_t current_epoch = 0;
  std::int64_t my_epoch = 0;
  // The cluster bus message counters, "cluster_stats_messages_<what>" -> total,
  // in the order of the reply (at most kMaxClusterCounters).
  std::vector<std::pair<std::string, std::int64_t>> counters{};
  friend bool operator==(const ClusterInfo&, const ClusterInfo&) = default;
};

// The most message counters kept from one reply; Redis sends some twenty.
inline constexpr std::size_t kMaxClusterCounters = 64;

// Reads the "<field>:<value>" lines of a CLUSTER INFO reply. Fields it does not
// know are skipped. Errors ("CLUSTER INFO: ..."): a line without ":", a number
// that does not parse, a state other than ok/fail, or a reply without
// cluster_state or cluster_known_nodes (a truncated one).
Result<ClusterInfo> ParseClusterInfo(std::string_view text);

// Adds the specimens of `info` to `sample`: "redis.status.cluster_state" (1 ok,
// 0 fail), the slot, node, size and epoch gauges, and each message counter as
// "redis.status.<counter>" (its name scrubbed).
void AddClusterSpecimens(const ClusterInfo& info, telemetry::Sample& sample);

// One line of CLUSTER NODES.
struct ClusterNode {
  std::string id{};
  std::string address{};  // "host:port", the cluster bus port and host name cut
  bool primary = false;  // the "master" flag (else a replica, "slave")
  bool myself = false;
  bool pfail = false;    // "fail?": this node suspects it
  bool fail = false;     // "fail": the cluster agreed it failed
  std::string primary_id{};  // a replica's primary; empty for a primary
  bool connected = false;  // link state "connected"
  bool serves_slots = false;
  friend bool operator==(const ClusterNode&, const ClusterNode&) = default;
};

// The lines of a CLUSTER NODES reply (at most kMaxClusterNodes; more is an
// error). Errors ("CLUSTER NODES: ..."): a line of fewer than eight fields, an
// address without a port, or more lines than allowed.
Result<std::vector<ClusterNode>> ParseClusterNodes(std::string_view text);

inline constexpr std::size_t kMaxClusterNodes = 2000;

}  // namespace qm::collect
