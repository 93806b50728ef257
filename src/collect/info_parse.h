// INFO report parser of the status collector: turns the text of an INFO reply
// (any sections: default, commandstats, errorstats, latencystats) into telemetry
// specimens and, on request, into the ServerState that events compare between reads.
//
// Table fields become "redis.status.<field>" with the code of the field table;
// "rdb_last_save_time" becomes "redis.status.rdb_secs_since_last_save" (seconds
// before `now_unix`); each "cmdstat_<command>" line gives
// "redis.status.com_<command>.tput" (calls) and ".time_us" (total microseconds),
// both counters; a subcommand line "cmdstat_config|get" gives "com_config_get"
// and nothing for its parent, so every call is counted in one specimen only. The
// lines of the newer sections give the specimens listed in docs/collectors.md:
// status texts as 1/0 gauges, per replica, per database, per
// error prefix and per command. Every other line is ignored. Values that do not
// parse are skipped one by one with a debug log line; the rest of the report is used.
// A field the server does not send gives no specimen (never a 0).
//
// The parser allocates nothing per line beyond the specimens it adds, except a
// scratch name for a replica or error prefix line and one list per report for the
// replica offsets compared after its last line. An InfoParser is immutable after construction
// and may be shared between threads.
#pragma once

#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/records.h"

namespace qm::collect {

// How a field's text becomes a value.
enum class FieldKind : std::uint8_t {
  kNumber,  // a decimal number
  kOkErr,   // "ok" 1, "err" 0
  kUpDown,  // "up" 1, "down" 0
  kRole,    // "master" 1, "slave" 0
  kText,    // no specimen: only read into the ServerState
};

// Which ServerState member a field fills (kNone: none).
enum class StateSlot : std::uint8_t {
  kNone,
  kVersion,
  kRunId,
  kRole,
  kMasterHost,
  kMasterPort,
  kLinkUp,
  kLinkDownSince,
  kRdbSaveOk,
  kAofWriteOk,
  kAofRewriteOk,
  kUptime,
  kEvictedKeys,
  kConnectedReplicas,
  kReplOffset,
  kErrorReplies,
  kMode,
};

// The memory figures of a report that the memory advice weighs
// (collect/memory_advice.h), each read from the INFO field named.
enum class MemoryFigure : std::uint8_t {
  kNone,
  kUsed,                // used_memory
  kPeak,                // used_memory_peak
  kClients,             // connected_clients (replicas not counted)
  kFragRatio,           // mem_fragmentation_ratio
  kFragBytes,           // mem_fragmentation_bytes
  kAllocatorFragRatio,  // allocator_frag_ratio
  kAllocatorFragBytes,  // allocator_frag_bytes
  kAllocatorRssRatio,   // allocator_rss_ratio
  kAllocatorRssBytes,   // allocator_rss_bytes
  kRssOverheadRatio,    // rss_overhead_ratio
  kRssOverheadBytes,    // rss_overhead_bytes
  kClientsNormal,       // mem_clients_normal
  kClientsReplicas,     // mem_clients_slaves
  kCount,
};

struct InfoField {
  std::string_view name;
  std::uint8_t code;  // specimen type code; 0 with kText
  FieldKind kind = FieldKind::kNumber;
  StateSlot slot = StateSlot::kNone;
  std::string_view specimen = {};  // the specimen's name after the prefix; empty: `name`
  // The ServerState memory figure the field fills, besides its specimen.
  MemoryFigure memory = MemoryFigure::kNone;
};

// A gauge field that also fills a memory figure.
constexpr InfoField MemoryGauge(std::string_view name, MemoryFigure figure) {
  return {.name = name, .code = telemetry::kGauge, .memory = figure};
}

// The INFO fields sent as specimens, with their specimen type codes.
inline constexpr std::array<InfoField, 40> kInfoFields = {{
    {"uptime_in_seconds", telemetry::kCounter, FieldKind::kNumber, StateSlot::kUptime},
    MemoryGauge("connected_clients", MemoryFigure::kClients),
    {"client_longest_output_list", telemetry::kGauge},
    {"client_biggest_input_buf", telemetry::kGauge},
    {"blocked_clients", telemetry::kGauge},
    MemoryGauge("used_memory", MemoryFigure::kUsed),
    {"used_memory_rss", telemetry::kGauge},
    MemoryGauge("used_memory_peak", MemoryFigure::kPeak),
    {"used_memory_lua", telemetry::kGauge},
    MemoryGauge("mem_fragmentation_ratio", MemoryFigure::kFragRatio),
    {"loading", telemetry::kGauge},
    {"rdb_changes_since_last_save", telemetry::kGauge},
    {"rdb_bgsave_in_progress", telemetry::kGauge},
    {"rdb_last_save_time", telemetry::kGauge},
    {"aof_enabled", telemetry::kGauge},
    {"aof_rewrite_in_progress", telemetry::kGauge},
    {"aof_rewrite_scheduled", telemetry::kGauge},
    {"aof_pending_rewrite", telemetry::kGauge},
    {"aof_pending_bio_fsync", telemetry::kGauge},
    {"aof_delayed_fsync", telemetry::kCounter},
    {"loading_start_time", telemetry::kGauge},
    {"loading_loaded_perc", telemetry::kGauge},
    {"total_connections_received", telemetry::kCounter},
    {"total_commands_processed", telemetry::kCounter},
    {"instantaneous_ops_per_sec", telemetry::kGauge},
    {"rejected_connections", telemetry::kCounter},
    {"expired_keys", telemetry::kCounter},
    {"evicted_keys", telemetry::kCounter, FieldKind::kNumber, StateSlot::kEvictedKeys},
    {"keyspace_hits", telemetry::kCounter},
    {"keyspace_misses", telemetry::kCounter},
    {"pubsub_channels", telemetry::kGauge},
    {"pubsub_patterns", telemetry::kGauge},
    {"latest_fork_usec", telemetry::kGauge},
    {"connected_slaves", telemetry::kGauge, FieldKind::kNumber, StateSlot::kConnectedReplicas},
    {"repl_backlog_active", telemetry::kGauge},
    {"used_cpu_sys", telemetry::kCounter},
    {"used_cpu_user", telemetry::kCounter},
    {"used_cpu_sys_children", telemetry::kCounter},
    {"used_cpu_user_children", telemetry::kCounter},
    {"cluster_enabled", telemetry::kGauge},
}};

// The fields of Redis 6.2 and 7 added to the table above: replication, errors,
// persistence and memory. Fields only read into the ServerState have code 0.
inline constexpr std::array<InfoField, 21> kNewerInfoFields = {{
    {"redis_version", 0, FieldKind::kText, StateSlot::kVersion},
    {"redis_mode", 0, FieldKind::kText, StateSlot::kMode},
    {"run_id", 0, FieldKind::kText, StateSlot::kRunId},
    {"role", telemetry::kGauge, FieldKind::kRole, StateSlot::kRole, "role_master"},
    {"master_host", 0, FieldKind::kText, StateSlot::kMasterHost},
    {"master_port", 0, FieldKind::kText, StateSlot::kMasterPort},
    {"master_repl_offset", telemetry::kCounter, FieldKind::kNumber, StateSlot::kReplOffset},
    {"master_link_status", telemetry::kGauge, FieldKind::kUpDown, StateSlot::kLinkUp},
    {"master_last_io_seconds_ago", telemetry::kGauge},
    {"master_link_down_since_seconds", telemetry::kGauge, FieldKind::kNumber,
     StateSlot::kLinkDownSince},
    {"master_sync_in_progress", telemetry::kGauge},
    {"total_error_replies", telemetry::kCounter, FieldKind::kNumber, StateSlot::kErrorReplies},
    {"rdb_last_bgsave_status", telemetry::kGauge, FieldKind::kOkErr, StateSlot::kRdbSaveOk},
    {"aof_last_write_status", telemetry::kGauge, FieldKind::kOkErr, StateSlot::kAofWriteOk},
    {"aof_last_bgrewrite_status", telemetry::kGauge, FieldKind::kOkErr, StateSlot::kAofRewriteOk},
    {"maxmemory", telemetry::kGauge},
    {"used_memory_dataset", telemetry::kGauge},
    MemoryGauge("mem_fragmentation_bytes", MemoryFigure::kFragBytes),
    {"total_net_input_bytes", telemetry::kCounter},
    {"total_net_output_bytes", telemetry::kCounter},
    {"evicted_clients", telemetry::kCounter},
}};

// Where the memory goes (Redis 4 and later; used_memory_scripts and
// mem_total_replication_buffers since Redis 7): what the memory advice weighs
// besides the fields above, and what explains its verdicts on a dashboard.
inline constexpr std::array<InfoField, 13> kMemoryInfoFields = {{
    {"used_memory_overhead", telemetry::kGauge},
    {"used_memory_startup", telemetry::kGauge},
    {"used_memory_scripts", telemetry::kGauge},
    MemoryGauge("mem_clients_normal", MemoryFigure::kClientsNormal),
    MemoryGauge("mem_clients_slaves", MemoryFigure::kClientsReplicas),
    {"mem_total_replication_buffers", telemetry::kGauge},
    {"mem_replication_backlog", telemetry::kGauge},
    MemoryGauge("allocator_frag_ratio", MemoryFigure::kAllocatorFragRatio),
    MemoryGauge("allocator_frag_bytes", MemoryFigure::kAllocatorFragBytes),
    MemoryGauge("allocator_rss_ratio", MemoryFigure::kAllocatorRssRatio),
    MemoryGauge("allocator_rss_bytes", MemoryFigure::kAllocatorRssBytes),
    MemoryGauge("rss_overhead_ratio", MemoryFigure::kRssOverheadRatio),
    MemoryGauge("rss_overhead_bytes", MemoryFigure::kRssOverheadBytes),
}};

inline constexpr std::string_view kStatusPrefix = "redis.status.";

// A server version "major.minor.patch" (missing parts read as 0).
struct RedisVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend auto operator<=>(const RedisVersion&, const RedisVersion&) = default;
};

// The version in a "redis_version" text such as "7.0.15" or "6.2"; nullopt when it
// does not start with a number.
std::optional<RedisVersion> ParseRedisVersion(std::string_view text);

// Whether the server takes several sections in one INFO command
// ("INFO default commandstats errorstats"): Redis 7 and later. Older servers take
// one section per command.
inline bool TakesSeveralInfoSections(const RedisVersion& v) { return v.major >= 7; }

// Whether the server has the latencystats INFO section: Redis 7 and later.
inline bool HasLatencyStats(const RedisVersion& v) { return v.major >= 7; }

// One "slave<index>:ip=..,port=..,state=..,offset=..,lag=.." line of a primary.
struct ReplicaLine {
  int index = 0;
  std::string ip;
  std::int64_t port = 0;
  std::string state;                   // "online", "wait_bgsave", ...
  std::optional<std::int64_t> offset;  // replication offset the replica acknowledged
  std::optional<std::int64_t> lag;     // seconds since its last acknowledgement
};

// The memory figures of a ServerState, by MemoryFigure; NaN: not in the report.
using MemoryFigures = std::array<double, static_cast<std::size_t>(MemoryFigure::kCount)>;
constexpr MemoryFigures NoMemoryFigures() {
  MemoryFigures out{};
  out.fill(std::numeric_limits<double>::quiet_NaN());
  return out;
}

// What the events compare between two reads. Members stay empty / nullopt when the
// report has no such line (an older server, another section, a replica's field on a
// primary). Reuse one object per read with Clear(): its strings keep their capacity.
struct ServerState {
  std::string redis_version;  // as sent, "7.0.15"
  std::string redis_mode;     // "standalone", "cluster" or "sentinel" as sent
  std::string run_id;
  std::string role;         // "master" or "slave" as sent
  std::string master_host;  // a replica's primary
  std::optional<std::int64_t> master_port;
  std::optional<bool> master_link_up;
  std::optional<std::int64_t> master_link_down_since_seconds;
  std::optional<bool> rdb_last_bgsave_ok;
  std::optional<bool> aof_last_write_ok;
  std::optional<bool> aof_last_bgrewrite_ok;
  std::optional<std::int64_t> uptime_in_seconds;
  std::optional<std::int64_t> evicted_keys;
  std::optional<std::int64_t> connected_replicas;
  std::optional<std::int64_t> master_repl_offset;
  std::optional<std::int64_t> total_error_replies;
  // The usec of every commandstats line, each counted once.
  std::optional<double> command_usec;
  std::vector<ReplicaLine> replicas;  // in the order of the report
  // The memory figures by MemoryFigure, NaN when the report has no such line.
  MemoryFigures memory = NoMemoryFigures();

  // ParseRedisVersion(redis_version).
  std::optional<RedisVersion> Version() const { return ParseRedisVersion(redis_version); }
  // A memory figure, or nullopt when the report has no such line.
  std::optional<double> Memory(MemoryFigure f) const {
    const double v = memory[static_cast<std::size_t>(f)];
    return std::isnan(v) ? std::nullopt : std::optional<double>(v);
  }
  // Empties every member, keeping the strings' and the list's capacity.
  void Clear();
};

class InfoParser {
 public:
  // Loads the field table.
  InfoParser();

  // Adds the specimens of `report` to `sample`; a later line with the same name
  // replaces an earlier one. `now_unix` is the current Unix time in seconds.
  // Returns the report's "uptime_in_seconds" (0 when it does not parse), or -1 when
  // the report has no such line.
  //
  // With `state`, also reads the report's server state into it: only the members
  // whose lines the report has are set, so one Clear() before the reports of one read
  // (INFO and INFO commandstats, or one multi-section reply) collects them all.
  std::int64_t AddReport(std::string_view report, std::int64_t now_unix, telemetry::Sample& sample,
                         ServerState* state = nullptr) const;

 private:
  // The table field named `name`, or null.
  const InfoField* Find(std::string_view name) const;

  // Table fields by name length: most report lines are rejected by their length
  // and first letter, without hashing or comparing the whole name.
  static constexpr std::size_t kMaxNameLength = 32;
  std::array<std::vector<const InfoField*>, kMaxNameLength + 1> by_length_;
};

// A command as the name component of its specimens: the bar of a subcommand made
// "_" ("config|get" -> "config_get"), and a name with anything but a-z, 0-9, "-"
// and "_" through the metric-name scrub ("json.set" -> "json_set").
std::string CommandNameComponent(std::string_view command);

namespace internal {

// Reads "calls=<int>,usec=<int>" at the start of `text` (the rest is ignored).
// Sets *read to the numbers read (0 to 2) and returns an empty text, or an error
// text when the text does not match before the end of the input.
std::string_view ScanCallsUsec(std::string_view text, std::int64_t out[2], int* read);

}  // namespace internal
}  // namespace qm::collect
