// The hold signal and detector on per-second series recorded from the agent (its
// debug line "stall signal poll") on a real server under the harness's swinging
// load: command-mix switches that change the command rate up to twentyfold, a
// pipelined client, a client that stops, connection storms, and injected stalls.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "afd/front.h"
#include "afd/stall_signal.h"

namespace qm::afd {
namespace {

// One poll per line: outcome,sent,answered,commands,longest_call,server_time,
// sent_wall; lines starting with "#" are comments.
std::vector<Poll> ReadSeries(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/afd/testdata/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<Poll> polls;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int outcome = 0;
    char comma = 0;
    Poll p;
    fields >> outcome >> comma >> p.sent >> comma >> p.answered >> comma >> p.commands >> comma >>
        p.longestCall >> comma >> p.serverTime >> comma >> p.sentWall;
    EXPECT_TRUE(fields) << line;
    p.outcome = static_cast<PollOutcome>(outcome);
    p.tick = telemetry::Ts(static_cast<std::uint32_t>(p.sentWall));
    polls.push_back(p);
  }
  return polls;
}

TEST(RecordedSeriesTest, OneEventPerStallNoneForTheSwings) {
  struct Case {
    const char* file;
    std::vector<double> durations;  // of the events, in order
    double tolerance;
  };
  const Case cases[] = {
      // DEBUG SLEEP 1; the poll's reply came 4 ms after it, queued behind the
      // benchmark's pipelines.
      {"swing-sleep1.csv", {1.0}, 0.05},
      // Falls and rises of 6 to 8 times within a second around a 2 s SIGSTOP.
      {"swing-switches-freeze2.csv", {2.0}, 0.5},
      // A 1.1 s SIGSTOP that the next poll waited 0.46 s for, and 4 s later a wait
      // of 0.36 s that the server's clock confirms with no command behind it (a
      // host too busy to run the server): both below the floor of a wait alone.
      {"swing-short-waits.csv", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StallSignal signal;
    FaultDetector fd;
    ASSERT_TRUE(fd.Register({"hold"}));
    std::vector<double> durations;
    for (const Poll& p : ReadSeries(c.file)) {
      if (auto o = signal.Add(p)) (void)fd.AddObservation(*o);
      for (const EventPtr& e : fd.EndedFaults()) durations.push_back(e->Duration);
    }
    EXPECT_EQ(fd.UnrecordedFaults().size(), durations.size()) << "each fault begun has ended";
    ASSERT_EQ(durations.size(), c.durations.size()) << ::testing::PrintToString(durations);
    for (std::size_t i = 0; i < durations.size(); ++i) {
      EXPECT_NEAR(durations[i], c.durations[i], c.tolerance);
    }
  }
}

}  // namespace
}  // namespace qm::afd
