/*
 * Compares each ClusterInfo with what earlier calls remembered and returns events and log lines
 * for the differences. Next reports a state flip at once and failing slots once per spell, then
 * leaves the topology to TopologyChange, which waits for a new one to settle. Node lists are
 * fetched through read_nodes only when an event is about to be built; if that fails, the event
 * goes out without names.
 */
#include "collect/cluster_events.h"

#include <fmt/format.h>

#include "base/format.h"
#include "collect/status_event.h"

namespace qm::collect {
namespace {

// Node addresses are server text: escaped and cut, so an event body stays small.
constexpr std::size_t kAddressChars = 64;

// Lists the nodes that `pick` accepts, each followed by the text `name` returns for it. Seven
// accepted nodes with `most` at 5 give five addresses and " and 2 more".
template <typename Pick, typename Name>
std::string NodeList(const std::vector<ClusterNode>& nodes, std::size_t most, Pick pick,
                     Name name) {
  std::string out;
  std::size_t listed = 0, more = 0;
  for (const ClusterNode& n : nodes) {
    if (!pick(n)) continue;
    if (listed == most) {
      ++more;
      continue;
    }
    if (listed++ > 0) out += ", ";
    // Cut before escaping, so the cut cannot fall inside an escape sequence.
    out += ForLog(std::string_view(n.address).substr(0, kAddressChars));
    out += name(n);
  }
  if (more > 0) out += fmt::format(" and {} more", more);
  return out;
}

std::int64_t FailingSlots(const ClusterInfo& info) { return info.slots_pfail + info.slots_fail; }

}  // namespace

std::string FailingNodes(const std::vector<ClusterNode>& nodes, std::size_t most) {
  return NodeList(
      nodes, most, [](const ClusterNode& n) { return n.fail || n.pfail; },
      [](const ClusterNode& n) {
        // "fail?" is how CLUSTER NODES itself writes pfail; a node with both flags shows as fail.
        return fmt::format(" {} {}", n.primary ? "primary" : "replica", n.fail ? "fail" : "fail?");
      });
}

// A primary in pfail is still listed, since only fail rules it out.
std::string ServingPrimaries(const std::vector<ClusterNode>& nodes, std::size_t most) {
  return NodeList(
      nodes, most, [](const ClusterNode& n) { return n.primary && n.serves_slots && !n.fail; },
      [](const ClusterNode&) { return std::string(); });
}

ClusterEvents::Changes ClusterEvents::Next(const ClusterInfo& info, Clock::time_point now,
                                           const ReadNodes& read_nodes) {
  Changes out;
  const Topology topology{info.known_nodes, info.size, info.current_epoch};
  if (!baseline_) {
    baseline_ = true;
    state_ok_ = info.state_ok;
    // Slots already failing at the first read raise no event; they have to recover and fail again
    // first.
    failing_ = FailingSlots(info) > 0;
    reported_ = topology;
    return out;
  }
  if (info.state_ok != state_ok_) {
    out.events.push_back(
        StatusEvent(kClusterStateEventType, "cluster_state", info.state_ok ? "info" : "error",
                    fmt::format("cluster state {} -> {}, slots ok {}, pfail {}, fail {}",
                                state_ok_ ? "ok" : "fail", info.state_ok ? "ok" : "fail",
                                info.slots_ok, info.slots_pfail, info.slots_fail)));
    state_ok_ = info.state_ok;
  }
  // Only the step from none to some counts: 100 slots in pfail that become 200 in fail add no
  // second event.
  if (!failing_ && FailingSlots(info) > 0) {
    failing_ = true;
    std::string message = fmt::format("slots pfail {}, fail {}", info.slots_pfail, info.slots_fail);
    if (std::optional<std::vector<ClusterNode>> nodes = read_nodes()) {
      if (std::string names = FailingNodes(*nodes, kNamed); !names.empty()) {
        message += ", nodes " + names;
      }
    }
    out.events.push_back(
        StatusEvent(kClusterSlotsEventType, "cluster_slots_fail", "error", std::move(message)));
  } else if (failing_ && FailingSlots(info) == 0) {
    failing_ = false;
    out.log_lines.push_back(
        fmt::format("cluster slots all ok again ({} assigned)", info.slots_assigned));
  }
  TopologyChange(info, now, read_nodes, out);
  return out;
}

void ClusterEvents::TopologyChange(const ClusterInfo& info, Clock::time_point now,
                                   const ReadNodes& read_nodes, Changes& out) {
  const Topology topology{info.known_nodes, info.size, info.current_epoch};
  if (topology == reported_) {
    pending_.reset();  // back where it was: nothing to report
    return;
  }
  // Each further change restarts the wait. If the size changes at 0 s and the epoch at 3 s, the
  // event comes at 8 s at the earliest and covers both.
  if (pending_ != topology) {
    pending_ = topology;
    pending_since_ = now;
  }
  if (now - pending_since_ < kSettle) return;
  std::string message = fmt::format("known nodes {} -> {}, size {} -> {}, epoch {} -> {}",
                                    reported_.known_nodes, topology.known_nodes, reported_.size,
                                    topology.size, reported_.current_epoch, topology.current_epoch);
  if (std::optional<std::vector<ClusterNode>> nodes = read_nodes()) {
    if (std::string serving = ServingPrimaries(*nodes, kNamed); !serving.empty()) {
      message += ", primaries " + serving;
    }
  }
  out.events.push_back(
      StatusEvent(kClusterTopologyEventType, "cluster_current_epoch", "warn", std::move(message)));
  // Moves only when an event is made, so the message spans the whole change: an epoch going 6, 7,
  // 8 before it settles reads 6 -> 8.
  reported_ = topology;
  pending_.reset();
}

}  // namespace qm::collect
