/*
 * Checks the pile-up detector alone, then the FaultDetector that runs registered detectors over
 * observations and joins consecutive faulty ones into one event. Detectors must be registered
 * first; each test then feeds observations and collects begun faults from UnrecordedFaults and
 * finished ones from EndedFaults. Both calls empty their list, so a result that is needed twice
 * has to be kept. Events are shared objects: one collected at its start goes on changing until its
 * run ends.
 */
#include "afd/front.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "afd/pile_up.h"
#include "api/json_rules.h"

namespace qm::afd {
namespace {

// Concurrency comes first because the pile-up detector judges it; the observation itself takes
// throughput first, so the two swap places here.
telemetry::LittleObservation Obs(double concurrency, std::uint32_t ts = 1765763020,
                                 double throughput = 1000) {
  return telemetry::LittleObservation{throughput, concurrency, ts};
}

// Accepts exactly 32 lowercase hex digits; an identifier with dashes or capitals fails.
bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(PileUpDetectorTest, ThresholdAtOneHundred) {
  PileUpDetector d;
  EXPECT_FALSE(d.Update(0, 99.9));
  // NaN means no usable value and must not fault. A threshold check written as "not below 100"
  // would let it through.
  EXPECT_FALSE(d.Update(0, std::numeric_limits<double>::quiet_NaN()));
  // The threshold is inclusive, and severity is a tenth of the concurrency: 100 gives 10.
  auto f = d.Update(0, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 10);
  EXPECT_EQ(f->Duration, 0);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 100.000000}");
  f = d.Update(0, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isinf(f->Severity));
  EXPECT_EQ(f->Diagnostics, "pile-up {c: +Inf}");
}

TEST(FaultDetectorTest, WithoutDetectorsNothingIsEverReported) {
  FaultDetector fd;
  // Even 1e9 raises nothing, since a new FaultDetector has no detector of its own.
  for (double c : {0.0, 150.0, 1e9}) EXPECT_FALSE(fd.AddObservation(Obs(c)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetectorTest, OneFaultFromFirstFaultyPollToItsEnd) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}));

  EXPECT_TRUE(fd.AddObservation(Obs(150, 100)));
  auto begun = fd.UnrecordedFaults();
  ASSERT_EQ(begun.size(), 1u);
  const EventPtr e = begun[0];
  EXPECT_EQ(e->Start, 100u);
  EXPECT_TRUE(IsHex32(e->UUID)) << e->UUID;
  // The detector reports a Duration of 0 (see the threshold test), so the event counts faulty
  // observations instead: 1 here, 3 after the next two.
  EXPECT_EQ(e->Duration, 1);
  EXPECT_EQ(e->Score, 15);
  EXPECT_EQ(e->Category, "pile-up");
  EXPECT_EQ(e->Type, "");
  EXPECT_EQ(e->Message, "");
  EXPECT_TRUE(fd.UnrecordedFaults().empty());  // drained

  EXPECT_TRUE(fd.AddObservation(Obs(120, 101)));
  EXPECT_TRUE(fd.AddObservation(Obs(130, 102)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());  // announced once only
  EXPECT_TRUE(fd.EndedFaults().empty());
  // The collected event is the one in progress: it grows in place.
  EXPECT_EQ(e->Duration, 3);

  // 50 is below the threshold and ends the run. The healthy observation is not counted, so
  // Duration stays 3.
  EXPECT_FALSE(fd.AddObservation(Obs(50, 103)));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  // Compares pointers: the ended event is the very object handed out at the start, not a copy.
  EXPECT_EQ(ended[0], e);
  EXPECT_EQ(ended[0]->Duration, 3);
  EXPECT_EQ(ended[0]->Score, 15);  // the greatest severity of the run
  EXPECT_EQ(ended[0]->Start, 100u);
  EXPECT_TRUE(fd.EndedFaults().empty());

  // The next run is a new fault with a new identifier.
  EXPECT_TRUE(fd.AddObservation(Obs(200, 104)));
  auto next = fd.UnrecordedFaults();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0]->UUID, e->UUID);
  EXPECT_EQ(next[0]->Score, 20);
}

TEST(FaultDetectorTest, UndrainedListsKeepTheFifteenMostRecent) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}));
  for (std::uint32_t i = 0; i < 20; ++i) {
    // Each pass is a complete fault of one observation, begun at 1000 + 2i and ended by the zero
    // that follows, so both lists receive 20 entries.
    EXPECT_TRUE(fd.AddObservation(Obs(100 + i, 1000 + 2 * i)));
    EXPECT_FALSE(fd.AddObservation(Obs(0, 1001 + 2 * i)));
  }
  for (auto list : {fd.UnrecordedFaults(), fd.EndedFaults()}) {
    ASSERT_EQ(list.size(), 15u);
    for (std::size_t k = 0; k < list.size(); ++k) {
      // Of 20 faults the first five (i = 0 to 4) are dropped, so k = 0 is i = 5: Start 1010,
      // concurrency 105, Score 10.5.
      EXPECT_EQ(list[k]->Start, 1000 + 2 * (5 + k));  // oldest first
      EXPECT_EQ(list[k]->Score, (105.0 + k) / 10);
    }
  }
}

TEST(FaultDetectorTest, RegisterRejectsUnknownNamesAndKeepsTheOldDetectors) {
  auto bogus = createDetector("bogus");
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().message(), "afd: unknown detector \"bogus\"");
  ASSERT_TRUE(createDetector("stall"));
  ASSERT_TRUE(createDetector("hold"));

  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}));
  // The valid name stands before the unknown one, so this also shows that a failed call does not
  // install part of its list.
  auto failed = fd.Register({"stall", "bogus"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "afd: unknown detector \"bogus\"");
  EXPECT_EQ(fd.DetectorNames(), std::vector<std::string>{"pile-up"});
  EXPECT_TRUE(fd.AddObservation(Obs(100)));  // the pile-up detector still works

  // The repeated name is kept once, and the names do not come back in the order given.
  ASSERT_TRUE(fd.Register({"stall", "pile-up", "stall"}));
  EXPECT_EQ(fd.DetectorNames(), (std::vector<std::string>{"pile-up", "stall"}));
  // An empty list is valid and removes the detectors, so even 1000 goes unreported.
  ASSERT_TRUE(fd.Register({}));
  EXPECT_FALSE(fd.AddObservation(Obs(1000)));
}

TEST(FaultDetectorTest, AFaultOfADroppedDetectorIsNeverEnded) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}));
  EXPECT_TRUE(fd.AddObservation(Obs(150)));
  ASSERT_TRUE(fd.Register({"stall"}));
  // A concurrency of 10 would have ended the pile-up fault, but its detector is gone and no other
  // one closes it.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fd.AddObservation(Obs(10)));
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetectorTest, ANonFiniteSeverityGivesTheLargestFiniteScore) {
  // The stall detector reports +Inf when a chosen model has seen no spread; the
  // event must still be one the API client can encode.
  constexpr double kMax = std::numeric_limits<double>::max();
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}));
  EXPECT_TRUE(fd.AddObservation(Obs(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(fd.UnrecordedFaults().at(0)->Score, kMax);
  // Severity 30 extends the run to a Duration of 2 but cannot lower the Score already set to the
  // largest finite double.
  EXPECT_TRUE(fd.AddObservation(Obs(300)));
  EXPECT_FALSE(fd.AddObservation(Obs(0)));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->Score, kMax);
  EXPECT_EQ(ended[0]->Duration, 2);
  // What the API client checks before it sends a body.
  EXPECT_EQ(api::internal::NonFinite(api::Json(*ended[0])), std::nullopt);
}

// Each detector judges the observation of its own signal; a poll that gave its
// signal none leaves it, and its fault, as they were.
TEST(FaultDetectorTest, EachDetectorReadsItsOwnSignal) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall", "pile-up"}));
  using O = FaultDetector::Observations;
  // Stall reads CommandRate and pile-up reads Hold. A pile-up detector given the wrong signal
  // would see 500 here and fault.
  EXPECT_FALSE(fd.AddObservations(O{.CommandRate = Obs(500), .Hold = Obs(5)}));
  EXPECT_TRUE(fd.AddObservations(O{.CommandRate = Obs(5), .Hold = Obs(500)}));
  // No hold observation: the pile-up fault neither grows nor ends.
  EXPECT_FALSE(fd.AddObservations(O{.CommandRate = Obs(500), .Hold = std::nullopt}));
  // The fault is still open although the last call returned false: the result speaks of the
  // observations just judged, not of faults in progress.
  EXPECT_TRUE(fd.EndedFaults().empty());
  EXPECT_FALSE(fd.AddObservations(O{.CommandRate = std::nullopt, .Hold = Obs(5)}));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->Category, "pile-up");
  // Only the poll with a Hold of 500 counts; the one without a Hold observation added nothing.
  EXPECT_EQ(ended[0]->Duration, 1);
}

}  // namespace
}  // namespace qm::afd
