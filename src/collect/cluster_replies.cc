/*
 * Turns the text of two cluster replies into structs, and one of those structs into metric points.
 * Both parsers eat a view of the reply line by line through NextLine until nothing is left, skip
 * blank lines and give up at the first bad one, so a caller gets a whole result or an error, not
 * part of one. Strings kept in the results are copies and may outlive the reply. The functions
 * share no state.
 */
#include "collect/cluster_replies.h"

#include <fmt/format.h>

#include "base/format.h"
#include "collect/whole_int.h"

namespace qm::collect {
namespace {

constexpr std::string_view kCounterPrefix = "cluster_stats_messages_";

// The next line of `text` (without its CR LF); `text` keeps the rest.
std::string_view NextLine(std::string_view& text) {
  const std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  // Without a newline the rest is the last line and all of it goes; otherwise the newline goes
  // too. Each call on non-empty text thus shortens it, which is what ends the callers' loops:
  // "a:1\r\nb:2" yields "a:1" and leaves "b:2".
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A short, escaped excerpt of a line for an error text.
std::string Excerpt(std::string_view line) { return Quote(line.substr(0, 60)); }

}  // namespace

Result<ClusterInfo> ParseClusterInfo(std::string_view text) {
  ClusterInfo info;
  bool has_state = false, has_known = false;
  struct Number {
    std::string_view name;
    std::int64_t ClusterInfo::*member;
  };
  static constexpr Number kNumbers[] = {
      {"cluster_slots_assigned", &ClusterInfo::slots_assigned},
      {"cluster_slots_ok", &ClusterInfo::slots_ok},
      {"cluster_slots_pfail", &ClusterInfo::slots_pfail},
      {"cluster_slots_fail", &ClusterInfo::slots_fail},
      {"cluster_known_nodes", &ClusterInfo::known_nodes},
      {"cluster_size", &ClusterInfo::size},
      {"cluster_current_epoch", &ClusterInfo::current_epoch},
      {"cluster_my_epoch", &ClusterInfo::my_epoch},
  };
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail(fmt::format("CLUSTER INFO: line without a value: {}", Excerpt(line)));
    }
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (name == "cluster_state") {
      if (value != "ok" && value != "fail") {
        return Fail(fmt::format("CLUSTER INFO: cluster_state {}", Excerpt(value)));
      }
      info.state_ok = value == "ok";
      has_state = true;
      continue;
    }
    const bool counter = name.starts_with(kCounterPrefix);
    std::int64_t* slot = nullptr;
    for (const Number& n : kNumbers) {
      if (n.name == name) slot = &(info.*n.member);
    }
    // Unknown fields are dropped before the number is parsed, so a field with a text value does
    // not fail the reply.
    if (!slot && !counter) continue;
    std::int64_t v = 0;
    if (!WholeInt(value, &v)) {
      return Fail(
          fmt::format("CLUSTER INFO: {} is not a number: {}", Excerpt(name), Excerpt(value)));
    }
    if (slot) {
      *slot = v;
      // Remembered apart from the value, since a reported 0 and a missing field both leave
      // known_nodes at 0.
      has_known |= name == "cluster_known_nodes";
    } else if (info.counters.size() < kMaxClusterCounters) {
      // Counters past the cap are dropped only after their value has parsed, so a bad number there
      // still fails the reply.
      info.counters.emplace_back(std::string(name), v);
    }
  }
  if (!has_state) return Fail("CLUSTER INFO: no cluster_state");
  if (!has_known) return Fail("CLUSTER INFO: no cluster_known_nodes");
  return info;
}

void AddClusterSpecimens(const ClusterInfo& info, telemetry::Sample& sample) {
  const auto gauge = [&sample](std::string_view name, std::int64_t v) {
    sample.Add({fmt::format("redis.status.{}", name), static_cast<double>(v), telemetry::kGauge});
  };
  gauge("cluster_state", info.state_ok ? 1 : 0);
  gauge("cluster_slots_assigned", info.slots_assigned);
  gauge("cluster_slots_ok", info.slots_ok);
  gauge("cluster_slots_pfail", info.slots_pfail);
  gauge("cluster_slots_fail", info.slots_fail);
  gauge("cluster_known_nodes", info.known_nodes);
  gauge("cluster_size", info.size);
  gauge("cluster_current_epoch", info.current_epoch);
  gauge("cluster_my_epoch", info.my_epoch);
  for (const auto& [name, v] : info.counters) {
    sample.Add({fmt::format("redis.status.{}", telemetry::ScrubMetricNameComponent(name)),
                static_cast<double>(v), telemetry::kCounter});
  }
}

Result<std::vector<ClusterNode>> ParseClusterNodes(std::string_view text) {
  std::vector<ClusterNode> nodes;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.empty()) continue;
    // Checked before the line is parsed: a reply of exactly kMaxClusterNodes nodes passes, and the
    // next non-empty line fails it.
    if (nodes.size() == kMaxClusterNodes) {
      return Fail(fmt::format("CLUSTER NODES: more than {} nodes", kMaxClusterNodes));
    }
    // <id> <ip:port@cport[,hostname]> <flags> <primary> <ping-sent> <pong-recv>
    // <config-epoch> <link-state> [<slot> ...]
    std::string_view fields[9];
    std::size_t n = 0;
    for (std::string_view rest = line; !rest.empty() && n < 9;) {
      const std::size_t sp = rest.find(' ');
      // A space at position 0 is a leading or doubled one and makes no empty field: "a  b" gives
      // "a" and "b".
      if (sp != 0) fields[n++] = rest.substr(0, sp);
      rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
    if (n < 8) {
      return Fail(fmt::format("CLUSTER NODES: {} fields in {}", n, Excerpt(line)));
    }
    ClusterNode node;
    node.id = fields[0];
    const std::string_view addr = fields[1].substr(0, fields[1].find_first_of("@,"));
    // The last colon, because an IPv6 host has colons of its own: in "::1:6379" the port is 6379.
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == addr.size()) {
      return Fail(fmt::format("CLUSTER NODES: address without a port in {}", Excerpt(line)));
    }
    node.address = addr;
    for (std::string_view flags = fields[2]; !flags.empty();) {
      const std::size_t comma = flags.find(',');
      const std::string_view flag = flags.substr(0, comma);
      flags.remove_prefix(comma == std::string_view::npos ? flags.size() : comma + 1);
      // Flags are compared as whole words, so "fail?" sets pfail without setting fail, and
      // "myself,master" sets both of its flags.
      node.primary |= flag == "master";
      node.myself |= flag == "myself";
      node.pfail |= flag == "fail?";
      node.fail |= flag == "fail";
    }
    if (fields[3] != "-") node.primary_id = fields[3];
    node.connected = fields[7] == "connected";
    // The ninth field is the first slot entry. Splitting stops there, so a long slot list costs
    // nothing more; a line of eight fields has no slots.
    node.serves_slots = n == 9;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace qm::collect
