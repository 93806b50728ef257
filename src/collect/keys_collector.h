// The watched-key collector, task "getKeys": every redis-watch-keys-period
// (default 10s) it reads the keys the operator named (redis-watch-keys), pipelined
// in one round trip:
//
//   SELECT <db>          before the keys of a database other than 0, SELECT 0 after
//   TYPE <key>           per key
//   LLEN/XLEN/... <key>  the length command of the type the key had at the last read
//   XINFO GROUPS <key>   for a stream: per consumer group its pending count and lag
//
// and sends the specimens (collect/key_replies.h) as a sample of their own. A key
// whose type is new (the first read, a key made anew as another type) is read
// again at once with the right commands, on the same connection: a second round
// trip only then. A missing key sends nothing. The read is optional: a server that
// refuses TYPE switches it off (CommandGate); a key the server will not give (an
// ACL key pattern, a key on another cluster node) is left out, logged once until
// it reads again. Off on a Sentinel.
//
//   collect::KeysCollector collector(pool, *oneSec->Subscribe(),
//                                    {.Period = settings.RedisWatchKeysPeriod, .Keys = keys, ...},
//                                    {.Samples = samples});
//   tasks.GoRobust([&](std::stop_token stop) { collector.Run(stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "collect/watched_keys.h"
#include "redis/pool.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::collect {

inline constexpr std::string_view kKeysTaskName = "getKeys";

struct KeysCollectorOptions {
  // Time between reads; 0 or less switches the collector off.
  std::chrono::nanoseconds Period = std::chrono::seconds(10);
  std::uint64_t HostID = 0;
  // How long the read stays off after the server refused it; see CommandGate.
  std::chrono::nanoseconds RefusedRetry = std::chrono::hours(1);
  // The keys to read (ParseWatchedKeys); none: the collector reads nothing.
  std::vector<WatchedKey> Keys;
};

struct KeysCollectorPorts {
  Chan<telemetry::Sample>& Samples;  // waits while full
  // When set and true, the server is a Sentinel, which holds no keys.
  const std::atomic<bool>* IsSentinel = nullptr;
};

class KeysCollector {
 public:
  KeysCollector(redis::Pool& pool, services::TickChan& ticks, KeysCollectorOptions options,
                KeysCollectorPorts ports)
      : pool_(pool), ticks_(ticks), options_(std::move(options)), ports_(ports) {}

  // Reads on the first tick and then every Period. Returns at once with Period 0
  // or no keys; otherwise when the ticks are closed or `stop` is requested.
  void Run(std::stop_token stop);

 private:
  redis::Pool& pool_;
  services::TickChan& ticks_;
  const KeysCollectorOptions options_;
  const KeysCollectorPorts ports_;
};

}  // namespace qm::collect
