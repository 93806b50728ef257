#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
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

// The values a waiting receiver would ignore are consumed by the sender's rule
// without waking it; whoever is not waiting gets TrySend's answer.
TEST(Chan, TrySendOrSpareLeavesAnAsleepReceiverAsleep) {
  Chan<int> ch(0);
  std::atomic<int> asked{0}, spared{0};
  auto spare_odd = [&](const int& v) {
    ++asked;
    if (v % 2 == 0) return false;
    ++spared;
    return true;
  };
  EXPECT_EQ(ch.TrySendOrSpare(1, spare_odd), SendStatus::kFull);  // nobody waits
  EXPECT_EQ(asked, 0);

  std::vector<int> got;  // read after the join
  std::jthread receiver([&] {
    while (std::optional<int> v = ch.Recv()) {
      got.push_back(*v);
      if (*v % 2 == 0) return;
    }
  });
  // Odd values until the rule has spared three (each found the receiver asleep);
  // those offered while it was not yet asleep reach it.
  int offered = 0;
  while (spared < 3) {
    if (ch.TrySendOrSpare(1, spare_odd) == SendStatus::kOk) ++offered;
    std::this_thread::yield();
  }
  while (ch.TrySendOrSpare(2, spare_odd) != SendStatus::kOk) std::this_thread::yield();
  receiver.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 2);
  EXPECT_EQ(offered, spared + static_cast<int>(got.size()) - 1);  // each odd one spared or taken

  ch.Close();
  EXPECT_EQ(ch.TrySendOrSpare(1, spare_odd), SendStatus::kClosed);
}

// A lazy value waits, without waking an asleep receiver, for the next value; the
// receiver then takes both in the order sent. A second lazy value, or a close,
// wakes it too. Nothing is lost either way.
TEST(Chan, TrySendLazyWaitsForTheNextValue) {
  Chan<int> ch(4);
  std::mutex mu;
  std::vector<int> got;
  std::atomic<bool> closed{false};
  std::jthread receiver([&] {
    while (std::optional<int> v = ch.Recv()) {
      std::lock_guard lock(mu);
      got.push_back(*v);
    }
    closed = true;
  });
  const auto received = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  const auto wait_for = [&](std::size_t n) {
    while (received().size() < n) std::this_thread::yield();
  };
  std::this_thread::sleep_for(100ms);  // the receiver asleep in Recv

  EXPECT_EQ(ch.TrySendLazy(1), SendStatus::kOk);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kOk);
  wait_for(2);
  EXPECT_EQ(received(), (std::vector<int>{1, 2}));

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ch.TrySendLazy(3), SendStatus::kOk);
  EXPECT_EQ(ch.TrySendLazy(4), SendStatus::kOk);  // one already waits: wakes
  wait_for(4);
  EXPECT_EQ(received(), (std::vector<int>{1, 2, 3, 4}));

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ch.TrySendLazy(5), SendStatus::kOk);
  ch.Close();
  receiver.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(received(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ch.TrySendLazy(6), SendStatus::kClosed);

  Chan<int> full(1);
  EXPECT_EQ(full.TrySendLazy(1), SendStatus::kOk);
  EXPECT_EQ(full.TrySendLazy(2), SendStatus::kFull);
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

// Many producers and consumers over buffered and rendezvous channels, some
// consumers through Select on two channels, some values sent lazily: every value
// arrives exactly once.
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
            Select(OnRecv(first,
                          [&](std::optional<int> v) {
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
            if (p % 2 == 1) {  // lazy values among the others: none may be lost
              while (first.TrySendLazy(base) != SendStatus::kOk) std::this_thread::yield();
            } else {
              ASSERT_TRUE(first.Send(base));
            }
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

// Close in the middle of traffic: a value whose Send reported success is
// received exactly once; a value whose Send failed is never received. Consumers
// mix Recv, Select beside an idle channel, and RecvFor with short timeouts.
TEST(Chan, StressCloseDuringTraffic) {
  for (std::size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    Chan<int> idle(0);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::atomic<bool>> accepted(kProducers * kPerProducer);
    std::atomic<int> received{0};
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&, c] {
          for (;;) {
            std::optional<int> v;
            bool closed = false;
            if (c == 0) {
              v = ch.Recv();
              closed = !v;
            } else if (c == 1) {
              Select(OnRecv(ch, [&](std::optional<int> got) { v = got, closed = !got; }),
                     OnRecv(idle, [](std::optional<int>) {}));
            } else {
              int out = 0;
              const RecvStatus st = ch.RecvFor(50us, out);
              if (st == RecvStatus::kOk) v = out;
              closed = st == RecvStatus::kClosed;
            }
            if (closed) return;
            if (v) {
              seen[*v]++;
              received++;
            }
          }
        });
      }
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            const int v = p * kPerProducer + i;
            if (!ch.Send(v)) return;
            accepted[v] = true;
          }
        });
      }
      while (received < 2000) std::this_thread::yield();
      ch.Close();
    }
    int delivered = 0;
    for (std::size_t v = 0; v < seen.size(); ++v) {
      ASSERT_EQ(seen[v], accepted[v] ? 1 : 0) << "value " << v;
      delivered += seen[v];
    }
    EXPECT_GE(delivered, 2000);
  }
}

// TrySend on a rendezvous channel races with receivers whose SelectFor times out:
// a timed-out receiver must never swallow a value that TrySend reported as taken.
TEST(Chan, StressTrySendAgainstTimingOutReceivers) {
  Chan<int> ch(0);
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 3000;
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> timeouts{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&, c] {
        bool open = true;
        while (open) {
          const int fired = SelectFor(c == 0 ? 0us : 20us, OnRecv(ch, [&](std::optional<int> v) {
                                        if (v)
                                          seen[*v]++;
                                        else
                                          open = false;
                                      }));
          if (fired < 0) timeouts++;
        }
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          while (ch.TrySend(p * kPerProducer + i) != SendStatus::kOk) std::this_thread::yield();
        }
      });
    }
    producers.clear();
    ch.Close();
  }
  for (std::size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << "value " << v;
  EXPECT_GT(timeouts, 0);
}

// Senders blocked on a full buffer and on a rendezvous, and receivers blocked on
// empty channels, all return when the channel closes; buffered values still drain.
TEST(Chan, CloseReleasesEveryBlockedParty) {
  Chan<int> full(1);
  Chan<int> rendezvous(0);
  Chan<int> empty(4);
  ASSERT_EQ(full.TrySend(0), SendStatus::kOk);
  std::atomic<int> released{0};
  {
    std::vector<std::jthread> parties;
    for (int i = 0; i < 4; ++i) {
      parties.emplace_back([&] {
        if (!full.Send(1)) released++;
      });
      parties.emplace_back([&] {
        if (!rendezvous.Send(1)) released++;
      });
      parties.emplace_back([&] {
        if (!empty.Recv()) released++;
      });
    }
    std::this_thread::sleep_for(20ms);  // let them block; the outcome is the same if not
    full.Close();
    rendezvous.Close();
    empty.Close();
  }
  EXPECT_EQ(released, 12);
  EXPECT_EQ(full.Recv(), 0);
  EXPECT_EQ(full.Recv(), std::nullopt);
}

// A stop request releases every party blocked on a channel, takes no value and
// leaves no withdrawn one behind; a token already stopped returns at once even
// when a value is ready.
TEST(Chan, StopReleasesBlockedPartiesWithoutTakingValues) {
  Chan<int> full(1);
  Chan<int> rendezvous(0);
  Chan<int> empty(4);
  Chan<std::string> idle(0);
  ASSERT_EQ(full.TrySend(0), SendStatus::kOk);
  std::stop_source stop;
  std::atomic<int> released{0};
  {
    std::vector<std::jthread> parties;
    for (int i = 0; i < 3; ++i) {
      parties.emplace_back([&] { released += !full.Send(1, stop.get_token()); });
      parties.emplace_back([&] { released += !rendezvous.Send(1, stop.get_token()); });
      parties.emplace_back([&] { released += !empty.Recv(stop.get_token()); });
      parties.emplace_back([&] {
        released += Select(stop.get_token(), OnRecv(empty, [](std::optional<int>) {}),
                           OnRecv(idle, [](std::optional<std::string>) {})) == -1;
      });
    }
    stop.request_stop();
  }
  EXPECT_EQ(released, 12);
  int out = 0;
  EXPECT_EQ(rendezvous.TryRecv(out), RecvStatus::kEmpty);  // the stopped senders withdrew
  EXPECT_EQ(full.Recv(stop.get_token()), std::nullopt);    // stopped: ready value stays
  EXPECT_EQ(SelectFor(1h, stop.get_token(), OnRecv(full, [](std::optional<int>) {})), -1);
  EXPECT_FALSE(empty.Send(5, stop.get_token()));
  EXPECT_EQ(full.Recv(), 0);
  EXPECT_EQ(empty.size(), 0u);
}

// Stop in the middle of traffic: a value whose Send reported success is received
// exactly once (by a consumer before the stop, or drained after it); a value
// whose Send failed is never received.
TEST(Chan, StressStopDuringTraffic) {
  for (std::size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    Chan<int> idle(0);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::atomic<bool>> accepted(kProducers * kPerProducer);
    std::atomic<int> received{0};
    std::stop_source stop;
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&, c] {
          for (;;) {
            std::optional<int> v;
            if (c == 0) {
              v = ch.Recv(stop.get_token());
            } else {
              const int fired = SelectFor(c == 1 ? 1h : 50us, stop.get_token(),
                                          OnRecv(ch, [&](std::optional<int> got) { v = got; }),
                                          OnRecv(idle, [](std::optional<int>) {}));
              if (fired < 0 && !stop.stop_requested()) continue;  // timed out
            }
            if (!v) return;
            seen[*v]++;
            received++;
          }
        });
      }
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            const int v = p * kPerProducer + i;
            if (!ch.Send(v, stop.get_token())) return;
            accepted[v] = true;
          }
        });
      }
      while (received < 2000) std::this_thread::yield();
      stop.request_stop();
    }
    for (int v = 0; ch.TryRecv(v) == RecvStatus::kOk;) seen[v]++;
    int delivered = 0;
    for (std::size_t v = 0; v < seen.size(); ++v) {
      ASSERT_EQ(seen[v], accepted[v] ? 1 : 0) << "value " << v;
      delivered += seen[v];
    }
    EXPECT_GE(delivered, 2000);
  }
}

}  // namespace
}  // namespace qm
