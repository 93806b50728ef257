// Package ident: fixed 64-bit identifiers for fixed texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::telemetry {

// The first 8 bytes of MD5(s), big-endian. Safe from any thread.
std::uint64_t IDFromString(std::string_view s);

}  // namespace qm::telemetry
