// The CPU profiler's library is mapped into the process only once asked for.
#include "diag/profiler_lib.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qm::diag {
namespace {

bool ProfilerMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libprofiler.so") != std::string::npos) return true;
  }
  return false;
}

// Read before main, so before any test of this program could have loaded it.
const bool kMappedAtStart = ProfilerMapped();

TEST(ProfilerLib, MappedOnlyOnceLoaded) {
  EXPECT_FALSE(kMappedAtStart);
  auto lib = LoadProfiler();
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_TRUE(ProfilerMapped());
  auto again = LoadProfiler();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start, lib->start);
}

}  // namespace
}  // namespace qm::diag
