/*
 * Carries one CLUSTER INFO reply from the wire to metrics and events. Take sorts the reply into
 * refused, failed or usable; only a usable one reaches the sample and the event tracker, which is
 * handed ReadNodes as a callback for a second request on the same connection. Failures of the
 * first read go through failures_, those of the second are logged as warnings and end in nullopt.
 */
#include "collect/cluster_watch.h"

#include <fmt/format.h>

#include "base/format.h"
#include "collect/optional_reads.h"
#include "log/log.h"

namespace qm::collect {

ClusterWatch::ClusterWatch(std::string_view task, std::chrono::nanoseconds refused_retry)
    : info_gate_(OptionalGate("CLUSTER INFO", task, refused_retry)),
      nodes_gate_(OptionalGate("CLUSTER NODES", task, refused_retry)) {}

ClusterEvents::Changes ClusterWatch::Take(const redis::Response& reply, redis::Conn& conn,
                                          SystemClock::time_point now, telemetry::Sample& sample) {
  if (reply.err) {
    if (!info_gate_.Refused(*reply.err, now)) {
      failures_.Failed(fmt::format("Error reading Redis CLUSTER INFO: {}",
                                   ForLog(reply.err->message())));
    }
    return {};
  }
  // Any reply that is not an error shows the command is allowed, so the gate reopens even if the
  // shape or the parsing fails below.
  info_gate_.Permitted();
  if (!reply.reply.is_bulk()) {
    failures_.Failed(fmt::format("Error reading Redis CLUSTER INFO: {} reply",
                                 redis::TypeName(reply.reply)));
    return {};
  }
  Result<ClusterInfo> info = ParseClusterInfo(reply.reply.str());
  if (!info) {
    failures_.Failed(
        fmt::format("Error reading Redis CLUSTER INFO: {}", ForLog(info.error().message())));
    return {};
  }
  // Ends the failure run only once the reply has parsed; a malformed reply counts as a failed
  // tick.
  failures_.Succeeded();
  AddClusterSpecimens(*info, sample);
  return events_.Next(*info, ClusterEvents::Clock::now(), [&] { return ReadNodes(conn, now); });
}

std::optional<std::vector<ClusterNode>> ClusterWatch::ReadNodes(redis::Conn& conn,
                                                                SystemClock::time_point now) {
  if (!nodes_gate_.Open(now) || conn.Err()) return std::nullopt;
  Status sent = conn.Send("CLUSTER", "NODES");
  if (sent) sent = conn.Flush();
  // A failed send is wrapped as a response, so it takes the same error path as a failed receive.
  const redis::Response r =
      sent ? conn.ReceiveWithin(kClusterNodesLimits) : redis::Response{redis::Reply(), sent.error()};
  if (r.err) {
    if (!nodes_gate_.Refused(*r.err, now)) {
      log::Warn(fmt::format("Error reading Redis CLUSTER NODES: {}", ForLog(r.err->message())));
    }
    return std::nullopt;
  }
  nodes_gate_.Permitted();
  if (!r.reply.is_bulk()) {
    log::Warn("Error reading Redis CLUSTER NODES: not a bulk string");
    return std::nullopt;
  }
  Result<std::vector<ClusterNode>> nodes = ParseClusterNodes(r.reply.str());
  if (!nodes) {
    log::Warn(fmt::format("Error reading Redis CLUSTER NODES: {}", ForLog(nodes.error().message())));
    return std::nullopt;
  }
  return std::move(*nodes);
}

}  // namespace qm::collect
