// A collector's events handed to the event reporter (made with StatusEvent,
// collect/status_event.h, or by the read itself).
#pragma once

#include <cstdint>

#include "api/records.h"
#include "base/chan.h"
#include "telemetry/ts.h"

namespace qm::collect {

// Stamps `e` with its start, a fresh id and the host, and offers it to `events`
// without waiting: a read is never held up by the reporter; a full queue drops the
// event with a log line.
void SendEvent(Chan<api::Event>& events, api::Event e, telemetry::Ts start, std::uint64_t host);

}  // namespace qm::collect
