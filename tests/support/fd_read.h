// Reading what a forked child writes into a pipe.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qm::testing {

// Everything `fd` gives until end of file (or a read error).
std::string ReadAll(int fd);

// Reads `fd` until `done(text so far)` holds, end of file, or `timeout` passes;
// returns what was read.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qm::testing
