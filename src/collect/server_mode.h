// What a Redis server is, asked once: "standalone", "cluster" or "sentinel", from
// the redis_mode line of INFO server. For the steps that must know before the
// collectors' first reads (the agent's start, -check); the INFO collector follows
// the mode read by read.
#pragma once

#include <string>
#include <string_view>

#include "redis/conn.h"

namespace qm::collect {

inline constexpr std::string_view kSentinelMode = "sentinel";

// The value of INFO's line "<field>:<value>" in `text` (at a line's start); empty
// when there is none.
std::string_view InfoFieldValue(std::string_view text, std::string_view field);

// The server's redis_mode as sent; empty when INFO fails or does not say.
std::string ReadServerMode(redis::Conn& conn);

}  // namespace qm::collect
