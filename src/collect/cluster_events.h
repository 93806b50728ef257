// Cluster events: compares the CLUSTER INFO of each read of a cluster node with
// the last one and says what changed, as events for the event reporter:
//
//   "Redis Cluster State Change"     cluster_state turned ok -> fail or back, with
//                                    the slot counts
//   "Redis Cluster Slots Failing"    slots in pfail or fail appeared, naming the
//                                    failing nodes; all slots ok again gives a log
//                                    line
//   "Redis Cluster Topology Change"  the known nodes, the cluster size or the
//                                    current epoch changed (a failover inside the
//                                    cluster), once they have held still for
//                                    kSettle: one failover, one event
//
// The nodes are named from CLUSTER NODES, which the caller reads only when an
// event asks for it (its reply grows with the cluster). The first read only sets
// the baseline. The events carry type, metric, level and message; the caller adds
// host, start and identifier. Not thread-safe: each collector run owns its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "collect/cluster_replies.h"

namespace qm::collect {

inline constexpr std::string_view kClusterStateEventType = "Redis Cluster State Change";
inline constexpr std::string_view kClusterSlotsEventType = "Redis Cluster Slots Failing";
inline constexpr std::string_view kClusterTopologyEventType = "Redis Cluster Topology Change";

class ClusterEvents {
 public:
  using Clock = std::chrono::steady_clock;
  // CLUSTER NODES when an event needs it; nullopt when it could not be read.
  using ReadNodes = std::function<std::optional<std::vector<ClusterNode>>()>;

  // How long the topology must hold still before a change is reported.
  static constexpr std::chrono::seconds kSettle{5};
  // The most nodes an event names.
  static constexpr std::size_t kNamed = 5;

  struct Changes {
    std::vector<api::Event> events;
    std::vector<std::string> log_lines;  // for the log, lower-case
  };

  Changes Next(const ClusterInfo& info, Clock::time_point now, const ReadNodes& read_nodes);

 private:
  struct Topology {
    std::int64_t known_nodes = 0;
    std::int64_t size = 0;
    std::int64_t current_epoch = 0;
    friend bool operator==(const Topology&, const Topology&) = default;
  };

  void TopologyChange(const ClusterInfo& info, Clock::time_point now, const ReadNodes& read_nodes,
                      Changes& out);

  bool baseline_ = false;
  bool state_ok_ = false;
  bool failing_ = false;  // slots in pfail or fail, reported
  Topology reported_;
  std::optional<Topology> pending_;  // differs from reported_ ...
  Clock::time_point pending_since_;  // ... since then
};

// "127.0.0.1:7001 primary fail, 127.0.0.1:7004 replica fail?": the nodes flagged
// pfail or fail (at most `most`, then "and N more"), addresses escaped for the log.
std::string FailingNodes(const std::vector<ClusterNode>& nodes, std::size_t most);

// "127.0.0.1:7000, 127.0.0.1:7003": the primaries serving slots, likewise bounded.
std::string ServingPrimaries(const std::vector<ClusterNode>& nodes, std::size_t most);

}  // namespace qm::collect
