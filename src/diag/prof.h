// Package prof: uploads runtime profiles of the running agent to the service, when
// the hidden option "profiling" asks for them ("cpu/30s": a 30-second processor
// profile every 30 seconds, each uploaded as soon as it is taken).
//
// The profiles come from gperftools and travel as its bytes, unchanged. Kinds on
// offer: "cpu" (the CPU profiler, sampling the whole process). Every other kind,
// "heap" included (tcmalloc would cost the agent more resident memory than heap
// profiles are worth, see docs/performance.md), ends the task with the
// bad-profile-type error.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "api/client.h"
#include "base/error.h"

namespace qm::diag {

// Runs the profiling cycle until `stop` is requested (then returns Ok) or an error
// ends it: `opts` is "<kind>/<period>" with a duration such as 30s or 1h30m.
//  - "prof: option '<opts>' isn't type/duration" unless it has exactly one "/";
//  - "prof: bad duration in option '<opts>': <error>";
//  - then logs "will send <kind> profile every <period>", and for a kind it does
//    not have: "prof: bad profile type in option '<opts>'";
//  - "prof: error starting CPU profile: <error>" when the profiler will not start
//    (for example when something else in the process profiles already).
// Each cycle: start, wait the period, "sending <kind> profile" (debug), collect,
// upload with client.Agents.SendProfile(host, agent, kind, bytes); an upload error
// is a warning and the cycle goes on, success logs "sent profile OK".
// Only one Profile may run in a process at a time.
[[nodiscard]] Status Profile(api::Client& client, std::uint64_t host, std::string_view agent,
                             std::string_view opts, std::stop_token stop = {});

}  // namespace qm::diag
