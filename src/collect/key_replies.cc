/*
 * Turns what the server says of a watched key into a reading, and a finished reading into gauges.
 * ParseKeyType maps the type word to a KeyType, and LengthCommand maps that to the command whose
 * integer reply becomes the length. ReadStreamGroups parses a stream's group list, all or nothing.
 * AddKeySpecimens comes last, and what it adds depends on the type in the reading. No state is
 * kept between calls, so the caller remembers each key's type.
 */
#include "collect/key_replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qm::collect {
namespace {

Error GroupsError(std::string_view why) {
  return Error(fmt::format("XINFO GROUPS: {}", why), ErrorKind::kRedisReply);
}

}  // namespace

KeyType ParseKeyType(std::string_view type) {
  struct Row {
    std::string_view name;
    KeyType type;
  };
  static constexpr Row kRows[] = {
      {"none", KeyType::kNone}, {"string", KeyType::kString}, {"list", KeyType::kList},
      {"set", KeyType::kSet},   {"zset", KeyType::kZSet},     {"hash", KeyType::kHash},
      {"stream", KeyType::kStream},
  };
  // The match is exact, so "Stream" or an empty string falls through to kOther.
  for (const Row& r : kRows) {
    if (r.name == type) return r.type;
  }
  return KeyType::kOther;
}

std::string_view LengthCommand(KeyType type) {
  switch (type) {
    case KeyType::kString: return "STRLEN";
    case KeyType::kList: return "LLEN";
    case KeyType::kSet: return "SCARD";
    case KeyType::kZSet: return "ZCARD";
    case KeyType::kHash: return "HLEN";
    case KeyType::kStream: return "XLEN";
    case KeyType::kNone:
    case KeyType::kOther: break;
  }
  // kNone and kOther end here; the collector tests the result with empty() and then sends no
  // length command.
  return {};
}

Result<std::vector<StreamGroup>> ReadStreamGroups(const redis::Reply& reply) {
  if (reply.is_error()) return Fail(reply.AsError());
  if (!reply.is_array()) return Fail(GroupsError(fmt::format("a reply of type {}", redis::TypeName(reply))));
  std::vector<StreamGroup> groups;
  groups.reserve(reply.elements().size());
  for (const redis::Reply& g : reply.elements()) {
    if (!g.is_array() || g.elements().size() % 2 != 0) return Fail(GroupsError("a group is not a field list"));
    StreamGroup group;
    bool named = false;
    bool counted = false;
    const auto& fields = g.elements();
    // Fields are matched by name, so their order does not matter and unknown ones are skipped. A
    // known field with a value of the wrong kind is skipped too, which for the name or pending
    // count fails the whole reply below.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const std::string& field = fields[i].str();
      const redis::Reply& value = fields[i + 1];
      if (field == "name" && value.is_bulk()) {
        group.name = value.str();
        named = true;
      } else if (field == "pending" && value.is_integer()) {
        group.pending = value.integer();
        counted = true;
      } else if (field == "lag" && value.is_integer()) {
        // A nil lag is not an integer, so the optional stays empty and no lag gauge is sent,
        // rather than a false 0.
        group.lag = value.integer();
      }
    }
    if (!named || !counted) return Fail(GroupsError("a group without its name or pending count"));
    groups.push_back(std::move(group));
  }
  return groups;
}

void AddKeySpecimens(const WatchedKey& key, const KeyReading& reading, telemetry::Sample& sample) {
  if (reading.type == KeyType::kNone) return;
  const std::string base = "redis.status." + key.component;
  if (reading.type == KeyType::kOther) {
    std::string type = telemetry::ScrubMetricNameComponent(reading.type_name.substr(0, 32));
    if (type.empty()) type = "unknown";
    sample.Add({fmt::format("{}.type_{}", base, type), 1, telemetry::kGauge});
    return;
  }
  if (reading.length) {
    sample.Add({base + ".length", static_cast<double>(*reading.length), telemetry::kGauge});
  }
  // 70 groups give 64, the first ones in reply order; a key without groups gives 0 and both loops
  // are skipped.
  const std::size_t n = std::min(reading.groups.size(), kMaxStreamGroups);
  std::vector<NamePart> parts;
  parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) parts.push_back({"group_", key.db, reading.groups[i].name});
  const std::vector<std::string> names = DistinctComponents(parts);
  for (std::size_t i = 0; i < n; ++i) {
    const StreamGroup& g = reading.groups[i];
    sample.Add({fmt::format("{}.{}.pending", base, names[i]), static_cast<double>(g.pending),
                telemetry::kGauge});
    if (g.lag) {
      sample.Add({fmt::format("{}.{}.lag", base, names[i]), static_cast<double>(*g.lag),
                  telemetry::kGauge});
    }
  }
}

}  // namespace qm::collect
