/*
 * Counts calls to the replaced operator new in one program-wide total while any counter is
 * started; a counter's result is the total's growth between its Start and Stop.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};
std::atomic<int> started_counters{0};

}  // namespace

void* operator new(std::size_t n) {
  if (started_counters.load(std::memory_order_relaxed) > 0) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which would pass for exhaustion.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qm::bench {

void AllocationCounter::Start() {
  started_counters.fetch_add(1);
  started_at_ = allocations.load();
}

void AllocationCounter::Stop() {
  count_ += allocations.load() - started_at_;
  started_counters.fetch_sub(1);
}

}  // namespace qm::bench
