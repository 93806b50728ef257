// The CPU profiler's library (gperftools' libprofiler), loaded into the process
// only when a profile is first asked for, so that an agent that never profiles
// does not map it (about half a megabyte resident).
#pragma once

#include "base/error.h"

namespace qm::diag {

struct ProfilerLib {
  int (*start)(const char* path);  // ProfilerStart: nonzero once sampling started
  void (*stop)();                  // ProfilerStop: ends sampling, flushes the file
};

// The library's entry points, loaded on the first call and kept for the life of
// the process. Error: "cannot load the CPU profiler: <loader's reason>". Thread-safe.
[[nodiscard]] Result<ProfilerLib> LoadProfiler();

}  // namespace qm::diag
