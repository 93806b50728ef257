// The cost of building a two-argument message, the common shape of a log line or
// an error text, and of the explicit text forms that messages call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/format.h"

namespace {

void BM_TwoTexts(benchmark::State& state) {
  const std::string target = "127.0.0.1:6379";
  const std::string why = "connection refused";
  for (auto _ : state) {
    std::string s = fmt::format("connection to {} failed: {}", target, why);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TwoTexts);

void BM_TextAndNumber(benchmark::State& state) {
  const std::string dir = "/var/log/quillmark";
  unsigned uid = 1001;
  for (auto _ : state) {
    std::string s = fmt::format("open {}: owned by uid {}, not by this user or root", dir, uid);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TextAndNumber);

void BM_QuoteAndDuration(benchmark::State& state) {
  const std::string value = "yes\n";
  const auto period = std::chrono::seconds(90);
  for (auto _ : state) {
    std::string s =
        fmt::format("invalid value {} after {}", qm::Quote(value), qm::FormatDuration(period));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_QuoteAndDuration);

}  // namespace
