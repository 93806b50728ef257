// What one CLIENT LIST read says, in the figures the agent sends: connections per
// client name (the largest names, the rest together), idle and blocked clients,
// output and query buffer memory, replicas, subscribers and MONITOR clients, and
// the clients whose output buffer is above the limit (for "Redis Client Buffer
// Growing", collect/client_buffer_events.h).
//
//   ClientsSummary s = SummarizeClientList(reply_text, {.IdleAfter = 300s, ...});
//   AddClientSpecimens(s, sample);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/records.h"

namespace qm::collect {

// The name-count specimens: how many names are shown, and the fixed components
// of the unnamed clients and of the rest. Both start with "_", which no scrubbed
// name does, so no client can name itself into them.
inline constexpr std::size_t kClientNamesShown = 20;
inline constexpr std::string_view kUnnamedClients = "_unnamed";
inline constexpr std::string_view kOtherClients = "_other";
// The most of a client name that goes into its specimen's name.
inline constexpr std::size_t kClientNameComponentBytes = 64;
// The most clients above the buffer limit kept from one read (the largest).
inline constexpr std::size_t kBufferClientsKept = 256;

struct ClientListOptions {
  // A client idle longer than this counts as idle (subscribers, MONITOR, replicas,
  // the primary's link and blocked clients wait by design and never count).
  std::chrono::seconds IdleAfter{300};
  // An output buffer above this many bytes puts its client in `over_limit`.
  std::int64_t BufferLimit = std::int64_t{64} << 20;
};

// A client whose output buffer is above the limit; texts cut to kClientTextBytes,
// not escaped.
struct BufferClient {
  std::int64_t id = 0;
  std::string addr;
  std::string name;
  std::string cmd;
  std::int64_t omem = 0;
  friend bool operator==(const BufferClient&, const BufferClient&) = default;
};

struct ClientsSummary {
  std::int64_t listed = 0;  // lines read
  std::size_t skipped = 0;  // lines that did not parse
  // (scrubbed name component, connections), most connections first (then by
  // name); at most kClientNamesShown names, kUnnamedClients among them when it
  // ranks, and kOtherClients last with the rest (also names that scrub to nothing).
  std::vector<std::pair<std::string, std::int64_t>> by_name;
  std::int64_t idle = 0;
  std::int64_t blocked = 0;
  std::int64_t omem_total = 0, omem_max = 0;
  std::int64_t qbuf_total = 0, qbuf_max = 0;
  std::int64_t replicas = 0;     // flag S
  std::int64_t subscribers = 0;  // any channel, pattern or shard subscription
  std::int64_t monitors = 0;     // flag O
  // Output buffer above the limit, largest first: the kBufferClientsKept largest
  // of over_limit_count.
  std::vector<BufferClient> over_limit;
  std::int64_t over_limit_count = 0;
};

ClientsSummary SummarizeClientList(std::string_view text, const ClientListOptions& options);

// The specimens of `s`, all gauges: redis.status.clients_listed, clients_idle,
// clients_blocked, clients_omem_total, clients_omem_max, clients_qbuf_total,
// clients_qbuf_max, clients_replicas, clients_pubsub, clients_monitor, and
// clients_by_name.<name> per entry of by_name.
void AddClientSpecimens(const ClientsSummary& s, telemetry::Sample& sample);

}  // namespace qm::collect
