// Calendar times as text for log lines and fault messages.
#pragma once

#include <chrono>
#include <string>

namespace qm {

// Local date and time with the fractional seconds that are not zero, the numeric
// zone offset and the zone name: "2026-12-15 02:43:00.123456789 +0000 UTC",
// "2026-12-15 03:43:00.5 +0100 CET", "2026-12-15 02:43:00 +0000 UTC".
// Follows the process's local zone (TZ); safe from any thread.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace qm
