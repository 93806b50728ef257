// INFO report parser of the status collector: turns the text of an INFO reply
// (any sections, including "commandstats") into telemetry specimens.
//
// Table fields become "redis.status.<field>" with the code of the field table;
// "rdb_last_save_time" becomes "redis.status.rdb_secs_since_last_save" (seconds
// before `now_unix`); each "cmdstat_<command>" line gives
// "redis.status.com_<command>.tput" (calls) and ".time_us" (total microseconds),
// both counters. Every other line is ignored. Values that do not parse are skipped
// one by one with a debug log line; the rest of the report is used.
//
// The parser allocates nothing per line beyond the specimens it adds. An
// InfoParser is immutable after construction and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "telemetry/records.h"

namespace qm::agent {

struct InfoField {
  std::string_view name;
  std::uint8_t code;
};

// The INFO fields sent as specimens, with their specimen type codes.
inline constexpr std::array<InfoField, 40> kInfoFields = {{
    {"uptime_in_seconds", telemetry::kCounter},
    {"connected_clients", telemetry::kGauge},
    {"client_longest_output_list", telemetry::kGauge},
    {"client_biggest_input_buf", telemetry::kGauge},
    {"blocked_clients", telemetry::kGauge},
    {"used_memory", telemetry::kGauge},
    {"used_memory_rss", telemetry::kGauge},
    {"used_memory_peak", telemetry::kGauge},
    {"used_memory_lua", telemetry::kGauge},
    {"mem_fragmentation_ratio", telemetry::kGauge},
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
    {"evicted_keys", telemetry::kCounter},
    {"keyspace_hits", telemetry::kCounter},
    {"keyspace_misses", telemetry::kCounter},
    {"pubsub_channels", telemetry::kGauge},
    {"pubsub_patterns", telemetry::kGauge},
    {"latest_fork_usec", telemetry::kGauge},
    {"connected_slaves", telemetry::kGauge},
    {"repl_backlog_active", telemetry::kGauge},
    {"used_cpu_sys", telemetry::kCounter},
    {"used_cpu_user", telemetry::kCounter},
    {"used_cpu_sys_children", telemetry::kCounter},
    {"used_cpu_user_children", telemetry::kCounter},
    {"cluster_enabled", telemetry::kGauge},
}};

inline constexpr std::string_view kStatusPrefix = "redis.status.";

class InfoParser {
 public:
  // Loads the field table.
  InfoParser();

  // Adds the specimens of `report` to `sample`; a later line with the same name
  // replaces an earlier one. `now_unix` is the current Unix time in seconds.
  // Returns the report's "uptime_in_seconds" (0 when it does not parse), or -1 when
  // the report has no such line.
  std::int64_t AddReport(std::string_view report, std::int64_t now_unix,
                         telemetry::Sample& sample) const;

 private:
  // The table field named `name`, or null.
  const InfoField* Find(std::string_view name) const;

  // Table fields by name length: most report lines are rejected by their length
  // and first letter, without hashing or comparing the whole name.
  static constexpr std::size_t kMaxNameLength = 32;
  std::array<std::vector<const InfoField*>, kMaxNameLength + 1> by_length_;
};

namespace internal {

// Reads "calls=<int>,usec=<int>" at the start of `text` (the rest is ignored).
// Sets *read to the numbers read (0 to 2) and returns an empty text, or an error
// text when the text does not match before the end of the input.
std::string_view ScanCallsUsec(std::string_view text, std::int64_t out[2], int* read);

}  // namespace internal
}  // namespace qm::agent
