// The keys an operator names for the agent to watch (the redis-watch-keys
// setting): the setting's text into a list, and each key's metric name.
//
// The text is a comma-separated list of key names. A name may start with a
// database number and a slash ("3/orders" is the key "orders" of database 3;
// without one the key is in database 0, so "0/3/x" names the key "3/x"). A
// backslash takes the next character as it is ("queue\,high" is one key with a
// comma in its name); spaces around an entry are dropped unless escaped.
//
//   Result<std::vector<WatchedKey>> keys = ParseWatchedKeys("jobs, 2/events:in");
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::collect {

// At most this many keys may be watched: each is read every period.
inline constexpr std::size_t kMaxWatchedKeys = 1000;

struct WatchedKey {
  int db = 0;
  std::string name;
  // The metric name component: "key_<name>" or "key_db<N>_<name>", the name
  // scrubbed; a name that scrubs to nothing, one cut for length, and every name
  // that would share its component with another watched key carry "_h" and a
  // stable hash of the database and name.
  std::string component;
};

// The setting's keys in their order. Fails with a message that names the entry
// for an empty name, a bad database number, a key named twice, or more than
// kMaxWatchedKeys keys. Empty text: no keys.
Result<std::vector<WatchedKey>> ParseWatchedKeys(std::string_view text);

// FNV-1a, 32 bits: the same for the same bytes in every version and on every host.
std::uint32_t StableHash(std::string_view bytes);

// "_h" and eight hex digits: a stable hash of `db` and `name` (FNV-1a, 32 bits),
// the same in every version and on every host.
std::string NameHash(int db, std::string_view name);

// One outside name to make a metric name component of.
struct NamePart {
  std::string_view prefix;  // "key_", "key_db3_", "group_"
  int db = 0;
  std::string_view raw;
};

// Components that stay apart, one per part: its prefix and its scrubbed name (at
// most kComponentNameChars characters of it); a name that scrubs to nothing, one
// cut, and all that would collide get NameHash(db, raw) appended.
inline constexpr std::size_t kComponentNameChars = 48;
std::vector<std::string> DistinctComponents(const std::vector<NamePart>& parts);

}  // namespace qm::collect
