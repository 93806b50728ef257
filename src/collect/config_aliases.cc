/*
 * Removes old setting names from a configuration map by walking a fixed table of alias and current
 * name pairs. The map is changed in place, and its values are neither compared nor moved: the
 * presence of both names decides.
 */
#include "collect/config_aliases.h"

#include <array>
#include <string_view>
#include <utility>

namespace qm::collect {
namespace {

// Alias, current name: the pairs Redis 7 lists both of in CONFIG GET *.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kAliases = {{
    {"slaveof", "replicaof"},
    {"slave-serve-stale-data", "replica-serve-stale-data"},
    {"slave-read-only", "replica-read-only"},
    {"slave-ignore-maxmemory", "replica-ignore-maxmemory"},
    {"slave-lazy-flush", "replica-lazy-flush"},
    {"slave-priority", "replica-priority"},
    {"slave-announce-ip", "replica-announce-ip"},
    {"slave-announce-port", "replica-announce-port"},
    {"repl-ping-slave-period", "repl-ping-replica-period"},
    {"min-slaves-to-write", "min-replicas-to-write"},
    {"min-slaves-max-lag", "min-replicas-max-lag"},
    {"cluster-slave-no-failover", "cluster-replica-no-failover"},
    {"cluster-slave-validity-factor", "cluster-replica-validity-factor"},
    {"hash-max-ziplist-entries", "hash-max-listpack-entries"},
    {"hash-max-ziplist-value", "hash-max-listpack-value"},
    {"list-max-ziplist-size", "list-max-listpack-size"},
    {"zset-max-ziplist-entries", "zset-max-listpack-entries"},
    {"zset-max-ziplist-value", "zset-max-listpack-value"},
}};

}  // namespace

void DropSettingAliases(std::map<std::string, std::string>& settings) {
  for (const auto& [alias, current] : kAliases) {
    // The map's default comparator takes only std::string keys, hence the conversions from
    // string_view.
    const auto it = settings.find(std::string(alias));
    // With "slaveof" and "replicaof" both present, "slaveof" goes. Erasing here does not disturb
    // the loop, which runs over kAliases and not over the map.
    if (it != settings.end() && settings.contains(std::string(current))) settings.erase(it);
  }
}

}  // namespace qm::collect
