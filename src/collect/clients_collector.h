// The clients collector, task "getClients": every redis-clients-period (default 60s)
// it asks the server who is connected, in two round trips on one borrowed
// connection:
//
//   INFO clients                            connected_clients, checked against
//                                           redis-clients-max before the list is
//                                           asked for (and CONFIG GET
//                                           client-output-buffer-limit in the same
//                                           round trip while the buffer limit is
//                                           taken from the server)
//   CLIENT LIST                             one line per client, within a byte
//                                           budget sized for redis-clients-max
//
// and sends the summary's specimens as a sample of their own
// (collect/client_list_summary.h) and "Redis Client Buffer Growing"
// (collect/client_buffer_events.h). Its own INFO read keeps the count fresh at the
// moment of the list and the task independent of the INFO collector's schedule
// (info-freq 0 included); it costs one small round trip a period. While the count
// is above the maximum, or the list above its budget, the read is skipped with one
// log line for the whole run of such reads. Every command has its own optional
// CommandGate; the collector reads nothing on a Sentinel (IsSentinel).
//
//   collect::ClientsCollector collector(pool, *oneSec->Subscribe(),
//                                       {.Period = settings.RedisClientsPeriod, ...},
//                                       {.Samples = samples, .Events = events});
//   tasks.GoRobust([&](std::stop_token stop) { collector.Run(stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "api/records.h"
#include "base/chan.h"
#include "collect/client_list_replies.h"
#include "redis/pool.h"
#include "services/pulsecast.h"
#include "telemetry/records.h"

namespace qm::collect {

inline constexpr std::string_view kClientsTaskName = "getClients";

// The buffer limit when neither the option nor the server sets one.
inline constexpr std::int64_t kDefaultClientBufferLimit = std::int64_t{64} << 20;

struct ClientsCollectorOptions {
  // Time between reads; 0 or less switches the collector off.
  std::chrono::nanoseconds Period = std::chrono::seconds(60);
  // No CLIENT LIST while connected_clients is above this.
  std::int64_t MaxClients = 10000;
  // A client idle longer than this counts as idle.
  std::chrono::seconds IdleAfter{300};
  // Output buffer bytes above which a client is reported; 0: from the server's
  // client-output-buffer-limit (ClientBufferLimit).
  std::int64_t BufferLimit = 0;
  std::uint64_t HostID = 0;
  // How long a read stays off after the server refused it; see CommandGate.
  std::chrono::nanoseconds RefusedRetry = std::chrono::hours(1);
  // How long a client stays reported (the event-resend-period setting).
  std::chrono::nanoseconds EventResend = std::chrono::hours(1);
};

struct ClientsCollectorPorts {
  Chan<telemetry::Sample>& Samples;  // waits while full
  Chan<api::Event>& Events;          // never waits
  // When set and true, the server is a Sentinel: nothing is read.
  const std::atomic<bool>* IsSentinel = nullptr;
};

// The buffer limit: `option` when above 0; else from the server's normal class:
// its soft limit or half its hard limit, whichever is set and lower (at the hard
// limit the server closes the client, so a report there would come too late to
// be seen); else kDefaultClientBufferLimit.
std::int64_t ClientBufferLimit(std::int64_t option, const std::optional<BufferClassLimits>& server);

class ClientsCollector {
 public:
  ClientsCollector(redis::Pool& pool, services::TickChan& ticks, ClientsCollectorOptions options,
                   ClientsCollectorPorts ports)
      : pool_(pool), ticks_(ticks), options_(options), ports_(ports) {}

  // Reads on the first tick and then on the first tick at least Period after the
  // last read. Returns at once with Period 0; otherwise when the ticks are closed or
  // `stop` is requested.
  void Run(std::stop_token stop);

 private:
  redis::Pool& pool_;
  services::TickChan& ticks_;
  const ClientsCollectorOptions options_;
  const ClientsCollectorPorts ports_;
};

}  // namespace qm::collect
