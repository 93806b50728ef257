// Thread names as the kernel shows them.
#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace qm {
namespace {

// What /proc shows for the calling thread.
std::string Comm() {
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(NameThisThread, ShortNamesWholeLongOnesCutTo15Bytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"getStatus", "getStatus"},
      {"sendQuerySamples", "sendQuerySample"},
      {"aggregator.SendToAggregator", "aggregator.Send"},
  };
  for (const auto& [name, shown] : cases) {
    std::string seen;
    std::thread([&, name = name] {
      NameThisThread(name);
      seen = Comm();
    }).join();
    EXPECT_EQ(seen, shown);
  }
}

}  // namespace
}  // namespace qm
