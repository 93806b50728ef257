// A collector's events: made on a status metric, handed to the event reporter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/chan.h"
#include "telemetry/ts.h"

namespace qm::collect {

// An event on the metric "redis.status.<metric>" with its type, level and message;
// SendEvent adds the rest.
api::Event StatusEvent(std::string_view type, std::string_view metric, std::string_view level,
                       std::string message);

// Stamps `e` with its start, a fresh id and the host, and offers it to `events`
// without waiting: a read is never held up by the reporter; a full queue drops the
// event with a log line.
void SendEvent(Chan<api::Event>& events, api::Event e, telemetry::Ts start, std::uint64_t host);

}  // namespace qm::collect
