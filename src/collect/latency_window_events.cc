/*
 * Compares each command's window p99 with the median of its own recent p99s and puts all commands
 * that stand out into a single event. WindowSpikeWatch::Next counts the read, prunes old state,
 * judges each window and then adds it to the history. The worst command by ratio gives the event
 * its metric and message, with others listed in the meta. Commands just reported stay quiet for
 * the resend time.
 */
#include "collect/latency_window_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "api/json_rules.h"
#include "base/format.h"
#include "collect/info_parse.h"
#include "collect/latency_events.h"

namespace qm::collect {
namespace {

using api::Json;

// A window above its command's recent level.
struct Paging {
  // Points into the caller's windows, so a Paging must not outlive the Next call that made it.
  const LatencyWindow* window;
  double recent_us;
  // The lower limit on the divisor keeps a recent level of 0 from dividing by zero.
  double Ratio() const { return window->p99_us / std::max(recent_us, 1e-3); }
};

// Takes a copy because sorting the history itself would lose its order of age, which Next needs to
// drop the oldest. `v` must not be empty.
double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// "2.1 ms", "0.012 ms": microseconds for a message.
std::string WindowMs(double us) {
  return us >= 1000 ? fmt::format("{:.1f} ms", us / 1000) : fmt::format("{:.3f} ms", us / 1000);
}

// Tenths of a microsecond are all the buckets can tell.
double Tenths(double us) { return std::round(us * 10) / 10; }

Json PagingJson(const Paging& p) {
  const LatencyWindow& w = *p.window;
  return Json{{"command", w.command},           {"calls", w.calls},
              {"p50_us", Tenths(w.p50_us)},     {"p99_us", Tenths(w.p99_us)},
              {"p99_9_us", Tenths(w.p99_9_us)}, {"recent_p99_us", Tenths(p.recent_us)}};
}

// `paging` must be non-empty and sorted worst first. `shown` limits only the commands spelled out,
// the top one included; "count" covers them all.
api::Event WindowSpikeEvent(const std::vector<Paging>& paging, std::size_t shown) {
  const Paging& top = paging.front();
  Json meta = PagingJson(top);
  Json others = Json::array();
  for (std::size_t i = 1; i < paging.size() && i < shown; ++i)
    others.push_back(PagingJson(paging[i]));
  meta["count"] = paging.size();
  meta["others"] = std::move(others);
  std::string message = fmt::format("latency spike in {}: p99 {} over {} calls, recent p99 {}",
                                    ForLog(top.window->command), WindowMs(top.window->p99_us),
                                    top.window->calls, WindowMs(top.recent_us));
  if (paging.size() > 1) {
    message += fmt::format(", and {} more {}", paging.size() - 1,
                           paging.size() == 2 ? "command" : "commands");
  }
  return {.Type = std::string(kLatencySpikeEventType),
          .Metric = fmt::format("{}latency_{}.p99_us", kStatusPrefix,
                                CommandNameComponent(top.window->command)),
          .Level = "warn",
          .Message = std::move(message),
          // Server text may not be UTF-8: such bytes are replaced rather than thrown at.
          .Meta = meta.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace

bool WindowSpikeWatch::Throttled(const std::string& command, Clock::time_point now) const {
  const auto it = sent_.find(command);
  return it != sent_.end() && now - it->second < resend_;
}

void WindowSpikeWatch::Prune(Clock::time_point now) {
  // With stale_reads at 3, a level last updated at read 10 survives read 13 and goes at read 14.
  // Windows with too few calls do not refresh it.
  std::erase_if(levels_,
                [&](const auto& kv) { return reads_ - kv.second.last_read > rule_.stale_reads; });
  // The exact opposite of the test in Throttled, so pruning never ends a quiet time early.
  std::erase_if(sent_, [&](const auto& kv) { return now - kv.second >= resend_; });
}

std::optional<api::Event> WindowSpikeWatch::Next(const std::vector<LatencyWindow>& windows,
                                                 Clock::time_point now) {
  ++reads_;
  Prune(now);
  std::vector<Paging> paging;
  for (const LatencyWindow& w : windows) {
    if (w.calls < rule_.min_calls) continue;
    Level& level = levels_[w.command];
    // The emptiness test protects MedianOf when min_history is 0.
    if (!level.p99s.empty() && level.p99s.size() >= rule_.min_history) {
      const double recent = MedianOf(level.p99s);
      // Both tests must pass: with a factor of 3 and a recent median of 400 us, a p99 of 1200 is
      // not enough and 1201 is, provided it reaches the floor.
      if (w.p99_us >= rule_.floor_us && w.p99_us > rule_.factor * recent &&
          !Throttled(w.command, now)) {
        paging.push_back({.window = &w, .recent_us = recent});
      }
    }
    // Added after the comparison, so a window is not measured against itself. Spikes are added
    // too, so a lasting rise becomes the new normal.
    level.p99s.push_back(w.p99_us);
    if (level.p99s.size() > rule_.history) level.p99s.erase(level.p99s.begin());
    level.last_read = reads_;
  }
  if (paging.empty()) return std::nullopt;
  std::stable_sort(paging.begin(), paging.end(),
                   [](const Paging& a, const Paging& b) { return a.Ratio() > b.Ratio(); });
  // Marks commands beyond the shown ones as well, since the event's count already includes them.
  for (const Paging& p : paging) sent_[p.window->command] = now;
  return WindowSpikeEvent(paging, kShown);
}

}  // namespace qm::collect
