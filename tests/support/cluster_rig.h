// ClusterRig: a real cluster of three primaries with one replica each, every node
// on a free loopback port whose bus port (port + 10000) was free too, for tests of
// what an agent makes of a cluster. Nodes give up on a silent peer after
// node_timeout, so failures and failovers show in seconds.
//
//   testing::ClusterRig rig;                  // created, every node sees state ok
//   const std::size_t b = rig.Primaries()[1];
//   rig.node(b).Kill();
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/redis_server.h"

namespace qm::testing {

class ClusterRig {
 public:
  static constexpr std::size_t kNodes = 6;

  struct Options {
    std::chrono::milliseconds node_timeout{1000};
  };

  ClusterRig() : ClusterRig(Options{}) {}
  // Starts the nodes, creates the cluster and waits until every node sees it ok
  // with all six nodes; aborts the test binary when that fails.
  explicit ClusterRig(Options options);

  RedisServer& node(std::size_t i) { return *nodes_.at(i); }

  // Runs redis-cli against node `i`; its standard output, empty on failure.
  std::string Cli(std::size_t i, const std::vector<std::string>& command) const;
  // CLUSTER INFO of node `i`, field by field (empty when it does not answer).
  std::map<std::string, std::string> Info(std::size_t i) const;
  // The running nodes that node `i` lists as primaries serving slots, by index.
  std::vector<std::size_t> Primaries(std::size_t i = 0) const;
  // The running replica of primary `p` as node `i` sees it, by index.
  std::optional<std::size_t> ReplicaOf(std::size_t p, std::size_t i = 0) const;
  // The node's ID in the cluster (CLUSTER MYID), as taken at start.
  const std::string& id(std::size_t i) const { return ids_.at(i); }

  // Waits until CLUSTER INFO of node `i` has `field` at `value`; false after
  // `patience`.
  bool WaitInfo(std::size_t i, const std::string& field, const std::string& value,
                std::chrono::seconds patience = std::chrono::seconds(30)) const;

 private:
  // Node `i`'s CLUSTER NODES lines, split into fields.
  std::vector<std::vector<std::string>> Nodes(std::size_t i) const;
  std::optional<std::size_t> IndexOf(const std::string& id) const;

  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::string> ids_;
};

}  // namespace qm::testing
