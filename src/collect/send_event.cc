#include "collect/send_event.h"

#include <utility>

#include "collect/info_parse.h"
#include "log/log.h"
#include "telemetry/uuid.h"

namespace qm::collect {

api::Event StatusEvent(std::string_view type, std::string_view metric, std::string_view level,
                       std::string message) {
  return {.Type = std::string(type),
          .Metric = std::string(kStatusPrefix) + std::string(metric),
          .Level = std::string(level),
          .Message = std::move(message)};
}

void SendEvent(Chan<api::Event>& events, api::Event e, telemetry::Ts start, std::uint64_t host) {
  e.Start = start;
  e.UUID = telemetry::Rand();
  e.Host = host;
  if (events.TrySend(std::move(e)) != SendStatus::kOk) {
    log::Print("unable to send event to events channel");
  }
}

}  // namespace qm::collect
