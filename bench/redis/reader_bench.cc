// Our reply reader against hiredis's reader, on the same byte buffers in the same
// run. Both readers live across iterations (as they do on a connection), each
// iteration feeds the whole buffer, takes every reply out and frees it.
// "allocs" counts our heap allocations per iteration.
#include <hiredis/read.h>
#include <hiredis/hiredis.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "redis/reader.h"
#include "support/alloc_counter.h"

namespace {

// A missing file aborts the run, since an empty buffer would still time as a very fast reader.
std::string ReadData(const char* name) {
  std::ifstream in(std::string(QM_REDIS_BENCH_DATA) + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing bench data %s\n", name);
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One RESP array of 1,000 bulk strings, each prefixed with its byte length: i = 7 gives
// "$7\r\nvalue:7\r\n".
std::string SmallBulkArray() {
  std::string s = "*1000\r\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string v = "value:" + std::to_string(i);
    s.append("$").append(std::to_string(v.size())).append("\r\n").append(v).append("\r\n");
  }
  return s;
}

// 100 separate top-level replies, unlike the single array: 34 "+OK", 33 integers and 33 "+QUEUED".
// The largest integer, 97 * 123457 = 11975329, still fits an int.
std::string StatusIntegerMix() {
  std::string s;
  for (int i = 0; i < 100; ++i) {
    if (i % 3 == 0) {
      s.append("+OK\r\n");
    } else if (i % 3 == 1) {
      s.append(":").append(std::to_string(i * 123457)).append("\r\n");
    } else {
      s.append("+QUEUED\r\n");
    }
  }
  return s;
}

// The first call builds all four buffers, whichever is asked for, and before the caller's timed
// loop. Later calls return the same strings, so both readers parse identical bytes.
const std::string& Buffer(int which) {
  static const std::string info = ReadData("info_all.resp");
  static const std::string config = ReadData("config_get_all.resp");
  static const std::string array = SmallBulkArray();
  static const std::string mix = StatusIntegerMix();
  switch (which) {
    case 0: return info;
    case 1: return config;
    case 2: return array;
    default: return mix;
  }
}

// Indexed by the benchmark argument, so the order must match the cases in Buffer.
const char* const kNames[] = {"info_all", "config_get_all", "array_1000_bulk", "status_int_mix"};

void BM_Ours(benchmark::State& state) {
  const std::string& buf = Buffer(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  qm::redis::ReplyReader reader;
  long replies = 0;
  qm::bench::AllocationCounter allocs;
  // One span covers the whole loop, so what the reader allocates on its first feeds is averaged
  // over the iterations.
  allocs.Start();
  for (auto _ : state) {
    reader.Feed(buf);
    for (;;) {
      auto next = reader.Next();
      // An error and "no complete reply yet" both end the draining; "replies" shows how many came
      // out per iteration, 100 for the status and integer mix.
      if (!next || !next->has_value()) break;
      benchmark::DoNotOptimize(**next);
      ++replies;
    }
  }
  allocs.Stop();
  state.counters["allocs"] = benchmark::Counter(allocs.count(), benchmark::Counter::kAvgIterations);
  state.counters["replies"] =
      benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

// Reports no "allocs": hiredis allocates through C's malloc, which the operator new count does not
// see.
void BM_Hiredis(benchmark::State& state) {
  const std::string& buf = Buffer(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  redisReader* reader = redisReaderCreate();
  long replies = 0;
  for (auto _ : state) {
    redisReaderFeed(reader, buf.data(), buf.size());
    for (;;) {
      void* reply = nullptr;
      // REDIS_OK with a null reply means that the buffer holds no further complete reply, so both
      // tests are needed.
      if (redisReaderGetReply(reader, &reply) != REDIS_OK || reply == nullptr) break;
      benchmark::DoNotOptimize(reply);
      // The caller owns the reply. Freeing it inside the loop matches BM_Ours, where each `next`
      // is destroyed in timed code.
      freeReplyObject(reply);
      ++replies;
    }
  }
  redisReaderFree(reader);
  state.counters["replies"] =
      benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

// Both ends are included: arguments 0 to 3, one per buffer.
BENCHMARK(BM_Ours)->DenseRange(0, 3);
BENCHMARK(BM_Hiredis)->DenseRange(0, 3);

}  // namespace
