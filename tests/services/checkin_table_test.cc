/*
 * Tests how reported statuses are stored per task name and how an exit is worded according to the
 * status before it. The table outlives a single test, so the tests keep to task names of their own
 * and look only at those entries.
 */
#include "services/checkin_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/ts.h"

namespace qm::services {
namespace {

struct ExitCase {
  std::vector<std::string> before;  // statuses reported before "Exited"
  std::string want;
};

TEST(Update, ExitedReadsAsHowTheTaskLastFared) {
  const std::vector<ExitCase> cases = {
      {{}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"Started", "OK"}, "ExitedOK"},
      {{"Started", "Exited"}, "ExitedOK"},  // a second exit after a clean one
      {{"Warn"}, "ExitedWarn"},
      {{"Warn", "Exited"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"OK", "Error", "Exited"}, "Exited"},
      {{"Warn", "OK"}, "ExitedOK"},  // only the last status counts
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case, such as exit-case-0, keeps the statuses of one case from deciding the
    // outcome of the next.
    std::string task = "exit-case-" + std::to_string(n++);
    for (const auto& s : c.before) Update(task, s, "");
    Update(task, "Exited", "bye");
    auto entry = TaskStatus(task);
    ASSERT_TRUE(entry.has_value()) << task;
    EXPECT_EQ(entry->Status, c.want) << task;
    EXPECT_EQ(entry->Event, "bye");
    EXPECT_EQ(entry->Name, task);
  }
}

TEST(Update, EntriesStayWithTheirLastStatusAndTime) {
  EXPECT_FALSE(TaskStatus("never-reported").has_value());
  uint32_t before = telemetry::Now();
  Update("pkg.keeper", "Started", "");
  Update("pkg.keeper", "Error", "boom");
  uint32_t after = telemetry::Now();
  auto entry = TaskStatus("pkg.keeper");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Status, "Error");
  EXPECT_EQ(entry->Event, "boom");
  EXPECT_GE(entry->Ts, before);
  EXPECT_LE(entry->Ts, after);

  // The raw list is read under the table's mutex, taken only after TaskStatus has returned.
  std::lock_guard lock(internal::Mux());
  int found = 0;
  // Each match adds 1, so a second Update that appended an entry instead of replacing it would
  // give 2.
  for (const auto& t : internal::TasksLocked()) found += t.Name == "pkg.keeper";
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace qm::services
