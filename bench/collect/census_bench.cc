// The key census on a real redis-server holding 1,000,000 keys in 100 prefixes
// (strings of a length that varies from key to key and grows with the prefix):
// one pass at the default budget, driven by ticks given as fast as the census
// takes them, so a tick stands for a second of a real pass. Reported:
//
//   ticks          the seconds a real pass takes
//   server_ms      the server's own count of the census's time (commandstats:
//                  SCAN, MEMORY USAGE, DBSIZE, INFO), and per tick: under the budget
//   err_max_pct    the worst error of a named prefix's estimated memory against
//                  the truth (every key measured by the bench), the mean error, and
//                  that of "other" (the 50 smaller prefixes summed)
//   count_err      keys counted wrong over all prefixes (0: counts are exact)
//
//   build/bench/collect/census_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "collect/key_census.h"
#include "collect/server_mode.h"
#include "redis/connect.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPrefixes = 100;

std::string Key(int prefix, int n) { return "app" + std::to_string(prefix) + ":" + std::to_string(n); }

// Writes `keys` keys and returns each prefix's true memory (MEMORY USAGE of every key).
std::map<std::string, double> Fill(qm::redis::Conn& c, int keys) {
  std::mt19937 rng(7);
  const int per_prefix = keys / kPrefixes;
  for (int p = 0; p < kPrefixes; ++p) {
    std::uniform_int_distribution<int> length(8, 8 + 6 * p);
    for (int k = 0; k < per_prefix; ++k) (void)c.Send("SET", Key(p, k), std::string(length(rng), 'v'));
    (void)c.Flush();
    for (int k = 0; k < per_prefix; ++k) (void)c.Receive();
  }
  std::map<std::string, double> truth;
  for (int p = 0; p < kPrefixes; ++p) {
    for (int k = 0; k < per_prefix; ++k) (void)c.Send("MEMORY", "USAGE", Key(p, k), "SAMPLES", 5);
    (void)c.Flush();
    double& sum = truth["app" + std::to_string(p)];
    for (int k = 0; k < per_prefix; ++k) sum += static_cast<double>(c.Receive().reply.integer());
  }
  return truth;
}

double CensusServerMicros(qm::redis::Conn& c) {
  const std::string stats = c.Do("INFO", "commandstats").reply.str();
  double total = 0;
  for (const char* cmd : {"cmdstat_scan", "cmdstat_memory|usage", "cmdstat_dbsize", "cmdstat_info"}) {
    const std::string_view line = qm::collect::InfoFieldValue(stats, cmd);
    const std::size_t at = line.find("usec=");
    if (at != std::string_view::npos) total += std::stod(std::string(line.substr(at + 5)));
  }
  return total;
}

void BM_CensusPass(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const auto budget = std::chrono::microseconds(state.range(1));
  qm::testing::RedisServer server;
  auto dialled = qm::redis::Dial("tcp", server.address());
  if (!dialled) return state.SkipWithError("no server");
  qm::redis::ConnPtr c = std::move(*dialled);
  const std::map<std::string, double> truth = Fill(*c, keys);
  for (auto _ : state) {
    (void)c->Do("CONFIG", "RESETSTAT");
    qm::redis::Pool pool({.Dial = [&] { return qm::redis::Dial("tcp", server.address()); }, .MaxIdle = 1});
    qm::services::TickChan ticks(0);
    qm::Chan<qm::telemetry::Sample> samples(4);
    qm::collect::KeyCensus census(pool, ticks,
                                  {.Enabled = true, .Budget = budget, .SendNames = true, .HostID = 1},
                                  {.Samples = samples});
    std::jthread task([&](std::stop_token stop) { census.Run(stop); });
    auto now = std::chrono::system_clock::now();
    int ticked = 0;
    qm::telemetry::Sample report;
    while (samples.TryRecv(report) != qm::RecvStatus::kOk && ticked < 1000000) {
      now += 1s;
      while (ticks.Offer(now) == qm::SendStatus::kFull) std::this_thread::yield();
      ++ticked;
    }
    ticks.Close();
    task.join();
    const double server_us = CensusServerMicros(*c);
    // The 50 prefixes reported by name against their truth; the rest against
    // census_other_prefixes.
    double err_max = 0;
    double err_sum = 0;
    double count_err = 0;
    int named = 0;
    double other_truth = 0;
    double other_keys = 0;
    for (const auto& [prefix, bytes] : truth) {
      const std::string base = "redis.status.census_prefix_" + prefix;
      auto m = report.Points.find(base + ".memory_bytes");
      auto k = report.Points.find(base + ".keys");
      if (m == report.Points.end() || k == report.Points.end()) {
        other_truth += bytes;
        other_keys += keys / kPrefixes;
        continue;
      }
      ++named;
      const double err = std::abs(m->Value - bytes) / bytes * 100;
      err_max = std::max(err_max, err);
      err_sum += err;
      count_err += std::abs(k->Value - keys / kPrefixes);
    }
    auto om = report.Points.find("redis.status.census_other_prefixes.memory_bytes");
    auto ok = report.Points.find("redis.status.census_other_prefixes.keys");
    if (om != report.Points.end() && ok != report.Points.end()) {
      state.counters["other_err_pct"] = std::abs(om->Value - other_truth) / other_truth * 100;
      count_err += std::abs(ok->Value - other_keys);
    }
    state.counters["named"] = named;
    state.counters["ticks"] = ticked;
    state.counters["server_ms"] = server_us / 1000;
    state.counters["server_us_per_tick"] = server_us / ticked;
    state.counters["err_max_pct"] = err_max;
    state.counters["err_mean_pct"] = named > 0 ? err_sum / named : 0;
    state.counters["count_err"] = count_err;
  }
}

// Keys, budget in µs.
BENCHMARK(BM_CensusPass)->Args({1000000, 2000})->Args({1000000, 10000})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
