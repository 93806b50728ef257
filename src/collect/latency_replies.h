// Readers of the replies of LATENCY LATEST and SLOWLOG GET: what the latency
// collector turns into events. A reply of the wrong shape fails with an error that
// names the command and the element at fault; nothing in it is trusted to be
// well formed.
//
// A slowlog entry keeps the command's name and how many arguments it had, never an
// argument's value: arguments may hold keys, values or passwords.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/reply.h"

namespace qm::collect {

// One event class of the server's latency monitor, as LATENCY LATEST reports it.
struct LatencySpike {
  std::string event;           // the event class, e.g. "command", "fork"
  std::int64_t time = 0;       // Unix seconds of its latest spike
  std::int64_t latest_ms = 0;  // the latest spike's latency
  std::int64_t max_ms = 0;     // the highest latency seen for the class
  friend bool operator==(const LatencySpike&, const LatencySpike&) = default;
};

// One SLOWLOG GET entry without its argument values.
struct SlowEntry {
  std::int64_t id = 0;
  std::int64_t time = 0;  // Unix seconds when it ran
  std::int64_t duration_us = 0;
  std::string command;      // SlowCommandName of the arguments
  std::int64_t args = 0;    // arguments including the command's name
  std::string client_addr;  // empty before Redis 4
  std::string client_name;
  friend bool operator==(const SlowEntry&, const SlowEntry&) = default;
};

// An array of [event, time, latest, max] arrays (later elements ignored). Errors:
// "LATENCY LATEST: ..." for a reply or element that is not of that shape.
Result<std::vector<LatencySpike>> ReadLatencyLatest(const redis::Reply& reply);

// An array of [id, time, duration, [args...], addr, name] arrays (Redis 4 and
// later; older servers send the first four). Errors: "SLOWLOG GET: ...".
Result<std::vector<SlowEntry>> ReadSlowlog(const redis::Reply& reply);

// The command of a slowlog entry's arguments: the first upper-cased, followed by
// "|" and the second upper-cased for commands made of subcommands (CONFIG GET,
// CLIENT LIST, ...). Only the letters, digits and "-_.|:" of a name are kept, so
// the result is safe in a message; "?" when nothing is left.
std::string SlowCommandName(const std::vector<std::string_view>& args);

// The argument count of an entry of `shown` arguments: a server that kept only the
// first 31 ends the list with "... (N more arguments)".
std::int64_t SlowArgCount(std::int64_t shown, std::string_view last);

}  // namespace qm::collect
