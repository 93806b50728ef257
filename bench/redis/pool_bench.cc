// INFO round trip through the pool against a real redis-server on loopback:
// borrow, INFO, convert to text, give back.
#include <benchmark/benchmark.h>

#include "redis/convert.h"
#include "redis/pool.h"
#include "support/redis_server.h"

namespace {

void BM_PoolInfoRoundTrip(benchmark::State& state) {
  qm::testing::RedisServer server;
  qm::redis::Pool pool({.Dial = [&] { return qm::redis::Dial("tcp", server.address()); },
                        .MaxIdle = 1});
  std::size_t bytes = 0;
  for (auto _ : state) {
    qm::redis::ConnPtr c = pool.Get();
    auto info = qm::redis::String(c->Do("INFO"));
    if (!info) {
      state.SkipWithError(info.error().message().c_str());
      break;
    }
    bytes += info->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_PoolInfoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
