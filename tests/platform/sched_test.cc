#include "platform/sched.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace qm::platform {
namespace {

// Run on threads of their own: the policy is the calling thread's.
TEST(PreferBatchScheduling, NormalBecomesBatchAndIsInheritedOthersAreLeft) {
  std::thread([] {
    ASSERT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_TRUE(PreferBatchScheduling());
    EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
    EXPECT_TRUE(PreferBatchScheduling());  // again: nothing to do
    int child = -1;
    std::thread([&] { child = sched_getscheduler(0); }).join();
    EXPECT_EQ(child, SCHED_BATCH);
  }).join();

  std::thread([] {
    const sched_param param{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &param), 0);
    EXPECT_FALSE(PreferBatchScheduling());
    EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);  // the operator's choice stands
  }).join();
}

}  // namespace
}  // namespace qm::platform
