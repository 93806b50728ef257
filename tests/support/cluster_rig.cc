/*
 * Starts six Redis nodes, joins them into a cluster with redis-cli and answers questions about it
 * by parsing what a chosen node reports. The constructor returns only once the nodes agree on the
 * cluster and the replicas are linked, and aborts otherwise. Queries run redis-cli anew, so they
 * show the view of that node at that moment. Node indexes tie together nodes_ and ids_, and
 * IndexOf turns the IDs in a reply back into indexes.
 */
#include "support/cluster_rig.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/sentinel_rig.h"

namespace qm::testing {
namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

[[noreturn]] void Abort(const std::string& why) {
  std::fprintf(stderr, "ClusterRig: %s\n", why.c_str());
  std::abort();
}

}  // namespace

ClusterRig::ClusterRig(Options options) {
  const std::string timeout = std::to_string(options.node_timeout.count());
  std::vector<std::string> create = {"--cluster", "create"};
  for (std::size_t i = 0; i < kNodes; ++i) {
    // A replica takes over however long it was cut off from its primary.
    nodes_.push_back(std::make_unique<RedisServer>(RedisServer::Options{
        .extra_args = {"--cluster-node-timeout", timeout, "--cluster-replica-validity-factor", "0",
                       "--repl-diskless-sync-delay", "0"},
        .cluster = true}));
    // The node is already in nodes_, which Cli(i) below relies on. IDs are pushed in the same
    // order, so index i means the same node in both vectors.
    create.push_back(nodes_.back()->address());
    ids_.push_back(Trimmed(Cli(i, {"CLUSTER", "MYID"})));
    if (ids_.back().empty()) Abort("a node has no ID");
  }
  // One replica per primary splits six nodes into three pairs. redis-cli picks the roles, so an
  // index says nothing about a role; ask Primaries or ReplicaOf.
  create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
  ChildResult made = RunBinary("/usr/bin/redis-cli", create, {.timeout = std::chrono::seconds(60)});
  if (!made.Exited(0)) Abort("redis-cli --cluster create failed: " + made.out + made.err);
  for (std::size_t i = 0; i < kNodes; ++i) {
    // A node can report ok at its own time, so each one is polled. The "6" has to match kNodes.
    if (!WaitInfo(i, "cluster_state", "ok") || !WaitInfo(i, "cluster_known_nodes", "6")) {
      Abort("the cluster did not come up on node " + std::to_string(i));
    }
  }
  // Every replica has its primary's data link up, so a failover can start at once.
  for (std::size_t i = 0; i < kNodes; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::string repl = Cli(i, {"INFO", "replication"});
      if (repl.find("role:master") != std::string::npos ||
          repl.find("master_link_status:up") != std::string::npos) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) Abort("a replica never synced");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

std::string ClusterRig::Cli(std::size_t i, const std::vector<std::string>& command) const {
  return RedisCliOutput(nodes_.at(i)->port(), "", command);
}

std::map<std::string, std::string> ClusterRig::Info(std::size_t i) const {
  std::istringstream lines(Cli(i, {"CLUSTER", "INFO"}));
  std::map<std::string, std::string> info;
  std::string line;
  while (std::getline(lines, line)) {
    line = Trimmed(line);
    // Splits at the first colon only, so a value may hold colons itself. "cluster_state:ok"
    // becomes cluster_state with value ok; lines without a colon are skipped.
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) info[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return info;
}

std::vector<std::vector<std::string>> ClusterRig::Nodes(std::size_t i) const {
  std::istringstream lines(Cli(i, {"CLUSTER", "NODES"}));
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f = Fields(line);
    // The eight fixed fields must be there, because callers index f[0], f[2] and f[3] unchecked.
    if (f.size() >= 8) out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::size_t> ClusterRig::IndexOf(const std::string& id) const {
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id) return i;
  }
  return std::nullopt;
}

// CLUSTER NODES fields: id addr flags primary-id ping pong epoch link slots...
std::vector<std::size_t> ClusterRig::Primaries(std::size_t i) const {
  std::vector<std::size_t> out;
  for (const auto& f : Nodes(i)) {
    const std::optional<std::size_t> at = IndexOf(f[0]);
    // Flags may be combined, as in "myself,master", hence the search. A ninth field is the first
    // slot range, so a primary without slots is left out, as is a killed node that the peer still
    // lists as master.
    if (at && nodes_[*at]->running() && f[2].find("master") != std::string::npos && f.size() > 8) {
      out.push_back(*at);
    }
  }
  return out;
}

std::optional<std::size_t> ClusterRig::ReplicaOf(std::size_t p, std::size_t i) const {
  for (const auto& f : Nodes(i)) {
    const std::optional<std::size_t> at = IndexOf(f[0]);
    // Field 3 is "-" for a primary, so only replicas of p can match. The first running one wins.
    if (at && nodes_[*at]->running() && f[3] == ids_.at(p)) return at;
  }
  return std::nullopt;
}

bool ClusterRig::WaitInfo(std::size_t i, const std::string& field, const std::string& value,
                          std::chrono::seconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    // An unanswered query gives an empty map, and a missing field then reads as "", which counts
    // as not there yet. Do not wait for an empty value: an absent field would match it.
    if (Info(i)[field] == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace qm::testing
