// The log file's rotation limits from the options (log-max-size in MB,
// log-max-backups), for the start-up and for a reload.
#pragma once

#include "agent/options.h"
#include "log/logfile.h"

namespace qm::agent {

inline log::RotatingFileOptions LogfileLimits(const Settings& s) {
  return {.MaxSize = s.LogMaxSize * 1'000'000, .MaxBackups = s.LogMaxBackups};
}

}  // namespace qm::agent
