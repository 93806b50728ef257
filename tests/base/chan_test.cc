#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedIsFifoAndTrySendTellsFullFromClosed) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), SendStatus::kFull);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), SendStatus::kClosed);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, RendezvousTrySendNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kFull);
  std::atomic<bool> got{false};
  std::jthread receiver([&] { got = ch.Recv() == 2; });
  while (ch.TrySend(2) != SendStatus::kOk) std::this_thread::yield();
  receiver.join();
  EXPECT_TRUE(got);
}

TEST(Chan, SelectPicksReadyCaseAndTimesOut) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  b.TrySend("x");
  std::string seen;
  int fired = Select(OnRecv(a, [](std::optional<int>) {}),
                     OnRecv(b, [&](std::optional<std::string> v) { seen = *v; }));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(seen, "x");
  EXPECT_EQ(SelectFor(10ms, OnRecv(a, [](std::optional<int>) {})), -1);
}

TEST(Chan, CloseReleasesBlockedSendersAndReceivers) {
  Chan<int> rendezvous(0);
  Chan<int> empty(0);
  std::jthread sender([&] { EXPECT_FALSE(rendezvous.Send(1)); });
  std::jthread receiver([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  rendezvous.Close();
  empty.Close();
}

// Many producers and consumers over buffered and rendezvous channels, some
// consumers through Select on two channels: every value arrives exactly once.
TEST(Chan, StressNothingLostOrDuplicated) {
  for (std::size_t capacity : {0u, 1u, 16u}) {
    Chan<int> first(capacity);
    Chan<int> second(capacity);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer * 2);
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < 4; ++c) {
        consumers.emplace_back([&, c] {
          bool first_open = true;
          bool second_open = true;
          auto take = [&](std::optional<int> v, Chan<int>*) {
            if (v) seen[*v]++;
          };
          while (first_open || second_open) {
            if (c % 2 == 0) {
              auto v = first.Recv();
              if (!v) break;
              take(v, &first);
              continue;
            }
            Select(OnRecv(first, [&](std::optional<int> v) {
                     if (!v) first_open = false;
                     take(v, &first);
                   }),
                   OnRecv(second, [&](std::optional<int> v) {
                     if (!v) second_open = false;
                     take(v, &second);
                   }));
          }
        });
      }
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            const int base = (p * kPerProducer + i) * 2;
            ASSERT_TRUE(first.Send(base));
            ASSERT_TRUE(second.Send(base + 1));
          }
        });
      }
      producers.clear();
      first.Close();
      second.Close();
    }
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
  }
}

}  // namespace
}  // namespace qm
