// The replies of the watched-key read: TYPE, the length command that fits the
// type, and XINFO GROUPS of a stream, into one reading per key, and the readings
// into specimens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collect/watched_keys.h"
#include "redis/reply.h"
#include "telemetry/records.h"

namespace qm::collect {

enum class KeyType { kNone, kString, kList, kSet, kZSet, kHash, kStream, kOther };

// TYPE's answer; an unknown type (a module's) is kOther.
KeyType ParseKeyType(std::string_view type);

// The command that gives the length of a key of `type` ("LLEN" ...), or empty for
// a type without one.
std::string_view LengthCommand(KeyType type);

// One consumer group of a stream.
struct StreamGroup {
  std::string name;
  std::int64_t pending = 0;
  std::optional<std::int64_t> lag;  // Redis 7 and later, when the server knows it
};

// XINFO GROUPS: one flat field list per group. Groups without a name or pending
// count fail the read.
Result<std::vector<StreamGroup>> ReadStreamGroups(const redis::Reply& reply);

// What one read found of a key.
struct KeyReading {
  KeyType type = KeyType::kNone;
  std::string type_name;              // TYPE's text, for a type without a length
  std::optional<std::int64_t> length;
  std::vector<StreamGroup> groups;    // a stream's
};

// At most this many groups of one stream are sent.
inline constexpr std::size_t kMaxStreamGroups = 64;

// The key's specimens: "redis.status.<component>.length"; a stream's groups as
// "redis.status.<component>.group_<name>.pending" and ".lag"; a key of a type
// without a length as "redis.status.<component>.type_<type>" 1; a missing key
// nothing.
void AddKeySpecimens(const WatchedKey& key, const KeyReading& reading, telemetry::Sample& sample);

}  // namespace qm::collect
