// Reader limits of each read of server data: what a healthy server's answer needs
// with room to spare, so that a hostile or broken one (or an ordinary client that
// names itself with megabytes) cannot make the agent hold more than that. Strings
// a read only shows (client names and addresses, arguments) are cut as they are
// read rather than refused, so that one long name does not stop the read.
#pragma once

#include <cstddef>

#include "redis/reader.h"

namespace qm::collect {

// Client names and addresses as kept in events and the log.
inline constexpr std::size_t kClientTextBytes = 128;

// One INFO report (all its sections, commandstats and latencystats included).
inline constexpr redis::ReplyReader::Limits kInfoReplyLimits{
    .max_bulk = std::int64_t{4} << 20, .max_elements = 0, .max_reply_bytes = 4u << 20};

// CONFIG GET *: a few hundred name and value pairs.
inline constexpr redis::ReplyReader::Limits kConfigGetLimits{
    .max_bulk = std::int64_t{1} << 20, .max_elements = 16384, .max_reply_bytes = 8u << 20};

// LATENCY LATEST: one short entry per event class.
inline constexpr redis::ReplyReader::Limits kLatencyLatestLimits{
    .keep_bulk = 128, .max_elements = 4096, .max_reply_bytes = 1u << 20};

// SLOWLOG GET: entries of at most 32 arguments of 128 bytes (the server cuts
// them), plus the client's address and name, which it does not.
inline constexpr redis::ReplyReader::Limits kSlowlogLimits{
    .keep_bulk = 256, .max_elements = 8192, .max_reply_bytes = 2u << 20};

// LATENCY HISTOGRAM: one entry per command the server has run, each its name, its
// calls and at most some 30 bucket pairs (70 elements). A busy server has run a
// hundred commands or two; room for 512 of 32 buckets. A server that has run more,
// or sends more, fails the read. Command names are cut to 128 bytes.
inline constexpr std::size_t kLatencyHistogramCommands = 512;
inline constexpr redis::ReplyReader::Limits kLatencyHistogramLimits{
    .keep_bulk = 128, .max_elements = 36 * 1024, .max_reply_bytes = 4u << 20};

// COMMAND INFO of one command: its name, flags, key positions, tips, subcommands.
inline constexpr redis::ReplyReader::Limits kCommandInfoLimits{
    .keep_bulk = 256, .max_elements = 4096, .max_reply_bytes = 1u << 20};

// CLUSTER INFO: a score of short "name:value" lines.
inline constexpr redis::ReplyReader::Limits kClusterInfoLimits{
    .max_bulk = 64 * 1024, .max_elements = 0, .max_reply_bytes = 64 * 1024};

// CLUSTER NODES: one line per node (the budget holds some 2,000), read only when
// the cluster changed. A larger reply is refused at its header and names no node;
// the connection is dialled anew.
inline constexpr std::size_t kClusterNodesBudget = 256 * 1024;
inline constexpr redis::ReplyReader::Limits kClusterNodesLimits{
    .max_bulk = kClusterNodesBudget, .max_elements = 0, .max_reply_bytes = kClusterNodesBudget};

// SENTINEL MASTERS and CKQUORUM: some forty short fields per watched primary. Names
// are not cut: a primary's name is asked for again by CKQUORUM.
inline constexpr redis::ReplyReader::Limits kSentinelLimits{
    .max_bulk = 4096, .max_elements = 64 * 1024, .max_reply_bytes = 1u << 20};

// The watched-key read: TYPE and a length per key, and a stream's XINFO GROUPS
// (a few fields per consumer group; group names are cut, not refused).
inline constexpr redis::ReplyReader::Limits kWatchedKeyLimits{
    .keep_bulk = 256, .max_elements = 64 * 1024, .max_reply_bytes = 1u << 20};

// The key census: SCAN of 100 keys, MEMORY USAGE, and four small INFO sections.
// A key name past 64 KiB is cut rather than refused (the pass goes on); it is
// counted under its prefix, and its size not found.
inline constexpr redis::ReplyReader::Limits kCensusLimits{
    .keep_bulk = 64 * 1024, .max_elements = 4096, .max_reply_bytes = 8u << 20};
// CLIENT LIST: one line per client, some 250 to 350 bytes on Redis 7 with a short
// name. The budget allows kClientListLineBytes for each of redis-clients-max
// clients (1 MiB at least, 1 GiB at most); a larger reply is refused at its header (the read is
// skipped, the connection dialled anew).
inline constexpr std::size_t kClientListLineBytes = 512;
inline constexpr std::size_t kClientListMinBudget = 1u << 20;
inline constexpr std::size_t kClientListMaxBudget = 1u << 30;
constexpr std::size_t ClientListBudget(std::int64_t max_clients) {
  if (max_clients <= 0) return kClientListMinBudget;
  if (static_cast<std::uint64_t>(max_clients) > kClientListMaxBudget / kClientListLineBytes) {
    return kClientListMaxBudget;
  }
  const std::size_t budget = static_cast<std::size_t>(max_clients) * kClientListLineBytes;
  return budget > kClientListMinBudget ? budget : kClientListMinBudget;
}
constexpr redis::ReplyReader::Limits ClientListLimits(std::int64_t max_clients) {
  const std::size_t budget = ClientListBudget(max_clients);
  return {.max_bulk = static_cast<std::int64_t>(budget), .max_elements = 0,
          .max_reply_bytes = budget};
}

}  // namespace qm::collect
