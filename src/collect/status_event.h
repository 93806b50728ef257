// An event on a status metric: what the server, cluster and Sentinel events share.
// Inline, so that the parsers' fuzz targets, which compile the event sources alone,
// need nothing more.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/records.h"
#include "collect/info_parse.h"

namespace qm::collect {

// An event on the metric "redis.status.<metric>" with its type, level and message;
// SendEvent (collect/send_event.h) adds the rest.
inline api::Event StatusEvent(std::string_view type, std::string_view metric,
                              std::string_view level, std::string message) {
  return {.Type = std::string(type),
          .Metric = std::string(kStatusPrefix) + std::string(metric),
          .Level = std::string(level),
          .Message = std::move(message)};
}

}  // namespace qm::collect
