// The fault event the INFO collector hands the tracker, for the file tests.
#pragma once

#include <cstdint>
#include <string>

#include "api/records.h"

namespace qm::afd {

inline api::Event StallEventAt(std::uint32_t start, std::string uuid) {
  api::Event e;
  e.Start = start;
  e.UUID = std::move(uuid);
  e.Host = 7;
  e.Type = "Redis Server Stall";
  e.Category = "stall";
  e.Metric = "redis.status.total_commands_processed";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 15;
  e.Message = "Redis Server Stall - Duration 1.000000, Severity 15.000000";
  return e;
}

}  // namespace qm::afd
