// Hand-offs per second through Chan and through a plain mutex + condition
// variable queue with the same semantics (bounded; capacity 0 waits until the
// value is taken), with one or several producers and consumers.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace {

constexpr int kItems = 20000;

class MutexQueue {
 public:
  explicit MutexQueue(std::size_t capacity) : capacity_(capacity) {}

  void Send(int v) {
    std::unique_lock lock(mu_);
    // Capacity 0 still needs one slot to pass the value through; the ticket wait below is what
    // makes the sender stay until it is taken.
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    not_full_.wait(lock, [&] { return items_.size() < room; });
    items_.push_back(v);
    // Items leave in push order, so the third value pushed has ticket 3 and is gone once popped_
    // reaches 3.
    const std::uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) taken_.wait(lock, [&] { return popped_ >= ticket; });
  }

  int Recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    const int v = items_.front();
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    // Wakes all, since senders with different tickets can wait at once and a single wake-up could
    // go to one whose value is still queued.
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_;
  std::deque<int> items_;
  std::uint64_t pushed_ = 0, popped_ = 0;
};

struct ChanQueue {
  explicit ChanQueue(std::size_t capacity) : ch(capacity) {}
  void Send(int v) { ch.Send(v); }
  // Dereferenced unchecked: the benchmark never closes the channel.
  int Recv() { return *ch.Recv(); }
  qm::Chan<int> ch;
};

// Args: capacity, producers (= consumers).
template <class Queue>
void BM_HandOff(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const int pairs = static_cast<int>(state.range(1));
  // With 4 pairs, 5000 each; senders and receivers share this count, so no thread is left blocked.
  const int per_thread = kItems / pairs;
  for (auto _ : state) {
    Queue q(capacity);
    // Declared after q, so the threads join before the queue is destroyed; starting and joining
    // them is timed too.
    std::vector<std::jthread> threads;
    for (int p = 0; p < pairs; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) q.Send(i);
      });
      threads.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) benchmark::DoNotOptimize(q.Recv());
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * per_thread * pairs);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int capacity : {0, 1, 64}) {
    for (int pairs : {1, 4}) b->Args({capacity, pairs});
  }
  // Real time, because the work runs on threads other than the benchmark's own.
  b->ArgNames({"cap", "pairs"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_HandOff, ChanQueue)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_HandOff, MutexQueue)->Apply(Shapes);

}  // namespace
