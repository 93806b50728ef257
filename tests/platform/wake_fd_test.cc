// The wake-up descriptor: wake-ups from other threads end a wait, count as one
// until drained, and a readable descriptor wins over no wake-up.
#include "platform/wake_fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/fd.h"

namespace qm::platform {
namespace {

TEST(WakeFdTest, WakeUpsEndWaitsAndCountAsOneUntilDrained) {
  WakeFd wake;
  ASSERT_TRUE(wake.valid());
  EXPECT_FALSE(wake.Drain());  // none yet
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd read_end(p[0]), write_end(p[1]);

  // Another thread's wake-up ends a wait on a descriptor that never becomes ready.
  std::jthread waker([&] { wake.Wake(); });
  auto woken = wake.WaitReadable(read_end.get());
  ASSERT_TRUE(woken);
  EXPECT_FALSE(*woken);
  waker.join();

  // Pending wake-ups are not taken by a wait; several count as one drain.
  wake.Wake();
  ASSERT_TRUE(wake.WaitReadable(read_end.get()));
  EXPECT_TRUE(wake.Drain());
  EXPECT_FALSE(wake.Drain());

  // Without a wake-up, a readable descriptor ends the wait.
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  auto readable = wake.WaitReadable(read_end.get());
  ASSERT_TRUE(readable);
  EXPECT_TRUE(*readable);

  // Wait returns on a wake-up and takes it back.
  std::jthread again([&] { wake.Wake(); });
  EXPECT_TRUE(wake.Wait());
  again.join();
  EXPECT_FALSE(wake.Drain());
}

TEST(WakeFdTest, MovedFromHasNoDescriptorAndIgnoresWakeUps) {
  WakeFd a;
  WakeFd b(std::move(a));
  EXPECT_TRUE(b.valid());
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): what a move leaves
  a.Wake();
  EXPECT_FALSE(a.Drain());
  auto ready = a.WaitReadable(b.get());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);  // cannot be woken: returns at once
}

}  // namespace
}  // namespace qm::platform
