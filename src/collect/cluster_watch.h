// What the INFO collector does on a cluster node besides INFO: CLUSTER INFO in the
// same round trip, its specimens, and the cluster events, with CLUSTER NODES read
// on the same connection only when an event names nodes. Each command has its own
// gate: a node that refuses one switches only that read off.
//
// Not thread-safe: the INFO collector's run owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "collect/cluster_events.h"
#include "collect/command_gate.h"
#include "collect/failure_run.h"
#include "collect/read_limits.h"
#include "redis/conn.h"
#include "telemetry/records.h"

namespace qm::collect {

class ClusterWatch {
 public:
  using SystemClock = std::chrono::system_clock;

  ClusterWatch(std::string_view task, std::chrono::nanoseconds refused_retry);

  // Whether CLUSTER INFO goes into the round trip at `now` (not switched off).
  bool Due(SystemClock::time_point now) const { return info_gate_.Open(now); }

  // Takes the CLUSTER INFO reply of the round trip: its specimens go into
  // `sample`; what changed comes back as events and log lines. `conn` is the
  // round trip's connection, for CLUSTER NODES.
  // The gates of CLUSTER INFO and CLUSTER NODES, for the task's status.
  const CommandGate& InfoGate() const { return info_gate_; }
  const CommandGate& NodesGate() const { return nodes_gate_; }

  ClusterEvents::Changes Take(const redis::Response& reply, redis::Conn& conn,
                              SystemClock::time_point now, telemetry::Sample& sample);

 private:
  std::optional<std::vector<ClusterNode>> ReadNodes(redis::Conn& conn, SystemClock::time_point now);

  CommandGate info_gate_;
  CommandGate nodes_gate_;
  ClusterEvents events_;
  FailureRun failures_{"Redis CLUSTER INFO read"};
};

}  // namespace qm::collect
