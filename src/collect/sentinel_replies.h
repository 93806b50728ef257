// Readers of a Sentinel's replies: SENTINEL MASTERS (the primaries it watches and
// what it knows of each) and SENTINEL CKQUORUM <name> (whether enough Sentinels
// are reachable to agree that the primary is down and to authorize a failover).
// A reply of the wrong shape fails with an error naming the command and the
// element at fault; nothing in it is trusted to be well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/reply.h"
#include "telemetry/records.h"

namespace qm::collect {

// One primary of SENTINEL MASTERS.
struct SentinelPrimary {
  std::string name{};  // as the Sentinel's configuration names it
  std::string ip{};
  std::int64_t port = 0;
  bool s_down = false;  // this Sentinel finds it down
  bool o_down = false;  // a quorum of Sentinels agreed it is down
  bool failover_in_progress = false;
  std::int64_t config_epoch = 0;
  std::int64_t replicas = 0;         // num-slaves
  std::int64_t other_sentinels = 0;  // num-other-sentinels
  std::int64_t quorum = 0;
  friend bool operator==(const SentinelPrimary&, const SentinelPrimary&) = default;
};

// The most primaries kept from one reply; more is an error.
inline constexpr std::size_t kMaxSentinelPrimaries = 256;

// An array of flat [field, value, ...] arrays, one per primary (RESP2). Fields it
// does not know are skipped. Errors ("SENTINEL MASTERS: ..."): a reply or element
// that is not of that shape, a primary without name, ip or port, a number that
// does not parse, more than kMaxSentinelPrimaries primaries.
Result<std::vector<SentinelPrimary>> ReadSentinelMasters(const redis::Reply& reply);

// The quorum check's answer: "+OK ..." reachable (true); a "NOQUORUM ..." server
// error not reachable (false). Any other error is returned as it is.
Result<bool> ReadCkquorum(const redis::Reply& reply, const std::optional<Error>& err);

// One read of a Sentinel: its primaries, the quorum check of each (by the same
// index; nullopt when it was not read), and the "INFO sentinel" fields
// sentinel_tilt and sentinel_masters (nullopt: not read).
struct SentinelRead {
  std::vector<SentinelPrimary> primaries;
  std::vector<std::optional<bool>> quorum_reachable;
  std::optional<bool> tilt;
  std::optional<std::int64_t> masters;
};

// Reads sentinel_tilt and sentinel_masters of an "INFO sentinel" reply into `read`;
// a line that does not parse leaves its member unset.
void ReadSentinelInfo(std::string_view text, SentinelRead& read);

// Adds the specimens of `read` to `sample`: "redis.status.sentinel_tilt",
// "redis.status.sentinel_masters", and per primary
// "redis.status.sentinel_<name>.<what>" (its name scrubbed into one name
// component, at most 64 characters of it): known_replicas, known_sentinels,
// quorum, quorum_reachable, s_down, o_down, failover_in_progress.
void AddSentinelSpecimens(const SentinelRead& read, telemetry::Sample& sample);

}  // namespace qm::collect
