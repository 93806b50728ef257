/*
 * Stamps an event, overwriting any start, id and host it came with, and drops it unless TrySend
 * returns kOk.
 */
#include "collect/send_event.h"

#include <utility>

#include "log/log.h"
#include "telemetry/uuid.h"

namespace qm::collect {

void SendEvent(Chan<api::Event>& events, api::Event e, telemetry::Ts start, std::uint64_t host) {
  e.Start = start;
  e.UUID = telemetry::Rand();
  e.Host = host;
  if (events.TrySend(std::move(e)) != SendStatus::kOk) {
    log::Print("unable to send event to events channel");
  }
}

}  // namespace qm::collect
