// Package uuid: random identifiers for events.
#pragma once

#include <string>

namespace qm::telemetry {

// `size` random bytes from the operating system's cryptographic source as
// lower-case hex (32 characters by default). Plain hex: no hyphens, no version or
// variant bits. A size of 0 or less gives "". Safe from any thread.
std::string Rand(int size = 16);

}  // namespace qm::telemetry
