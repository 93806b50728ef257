/*
 * Compares each read of the latency monitor and the slow log with what the read before left
 * behind, and turns what is new into events. SpikeWatch keeps one spike time per class and answers
 * at once, while SlowCommandDigest collects across reads and answers when its gap has passed. Both
 * build their events through LatencyEvent. Reads must be passed in the order they were made,
 * because each call moves the state the next one compares with.
 */
#include "collect/latency_events.h"

#include <algorithm>

#include "api/json_rules.h"
#include "base/format.h"
#include "collect/info_parse.h"

namespace qm::collect {
namespace {

using api::Json;

// Server text may not be UTF-8: such bytes are replaced rather than thrown at.
std::string MetaText(const Json& meta) {
  return meta.dump(-1, ' ', false, Json::error_handler_t::replace);
}

api::Event LatencyEvent(std::string_view type, std::string_view metric, std::string message,
                        const Json& meta) {
  return {.Type = std::string(type),
          .Metric = std::string(kStatusPrefix) + std::string(metric),
          .Level = "warn",
          .Message = std::move(message),
          .Meta = MetaText(meta)};
}

api::Event SpikeEvent(const LatencySpike& s) {
  return LatencyEvent(
      kLatencySpikeEventType, "latency_monitor",
      fmt::format("latency spike in {}: {} ms, max {} ms", ForLog(s.event), s.latest_ms, s.max_ms),
      Json{
          {"event", s.event}, {"time", s.time}, {"latency_ms", s.latest_ms}, {"max_ms", s.max_ms}});
}

// "EVAL 205.3 ms": a duration in milliseconds with one decimal.
std::string SlowDuration(std::int64_t us) {
  // Both divisions truncate: 1999 us gives "1.9 ms", not 2.0.
  return fmt::format("{}.{} ms", us / 1000, (us % 1000) / 100);
}

api::Event SlowEvent(const std::vector<SlowEntry>& slowest, std::int64_t gathered) {
  Json entries = Json::array();
  for (const SlowEntry& e : slowest) {
    entries.push_back({{"id", e.id},
                       {"time", e.time},
                       {"command", e.command},
                       {"duration_us", e.duration_us},
                       {"args", e.args},
                       {"client_name", e.client_name},
                       {"client_addr", e.client_addr}});
  }
  // `slowest` must not be empty; Next checks that before it calls here.
  const SlowEntry& top = slowest.front();
  std::string message =
      fmt::format("{} slow {}, slowest {} {}", gathered, gathered == 1 ? "command" : "commands",
                  top.command, SlowDuration(top.duration_us));
  if (!top.client_name.empty()) message += " from " + ForLog(top.client_name);
  if (!top.client_addr.empty()) {
    message += (top.client_name.empty() ? " from " : " at ") + ForLog(top.client_addr);
  }
  return LatencyEvent(kSlowCommandEventType, "slowlog", std::move(message),
                      Json{{"count", gathered}, {"entries", std::move(entries)}});
}

}  // namespace

std::vector<api::Event> SpikeWatch::Next(const std::vector<LatencySpike>& spikes) {
  std::vector<api::Event> out;
  std::map<std::string, std::int64_t, std::less<>> now;
  for (const LatencySpike& s : spikes) {
    now[s.event] = s.time;
    if (!baseline_) continue;
    const auto before = latest_.find(s.event);
    if (before == latest_.end() || s.time > before->second) out.push_back(SpikeEvent(s));
  }
  // Replaced, not merged: a class that drops out loses its time, so it is reported on its return
  // even if its spike time has not moved.
  latest_ = std::move(now);
  baseline_ = true;
  return out;
}

bool SlowCommandDigest::Renumbered(const std::vector<SlowEntry>& entries) const {
  // An empty log says nothing about its numbering, so the last id stays in force.
  if (!last_id_ || entries.empty()) return false;
  std::int64_t newest = entries.front().id;
  for (const SlowEntry& e : entries) {
    // The entry read last time, with another time: the same id for a new command.
    if (e.id == *last_id_ && e.time != last_time_) return true;
    newest = std::max(newest, e.id);
  }
  // After a last id of 120, a log whose newest id is 3 has started over.
  return newest < *last_id_;
}

void SlowCommandDigest::Gather(const SlowEntry& e) {
  ++gathered_;
  // Inserts before the first strictly faster entry, so equal durations keep their order of
  // arrival. With 90, 70, 50, 30 and 10 held, a 60 goes in third and the 10 drops out.
  const auto at = std::find_if(slowest_.begin(), slowest_.end(),
                               [&](const SlowEntry& s) { return e.duration_us > s.duration_us; });
  if (at == slowest_.end() && slowest_.size() >= kShown) return;
  slowest_.insert(at, e);
  if (slowest_.size() > kShown) slowest_.pop_back();
}

std::optional<api::Event> SlowCommandDigest::Next(const std::vector<SlowEntry>& entries,
                                                  Clock::time_point now) {
  bool all_new = Renumbered(entries);
  // Gathering needs the old last_id_ for the whole read, so moving it is left to a second pass.
  // With last id 7 and entries 10, 9, 8, a single pass would take 10 and then skip 9 and 8.
  for (const SlowEntry& e : entries) {
    if (baseline_ && (all_new || !last_id_ || e.id > *last_id_)) Gather(e);
  }
  for (const SlowEntry& e : entries) {
    if (all_new || !last_id_ || e.id > *last_id_) {
      last_id_ = e.id;
      last_time_ = e.time;
      all_new = false;  // from here on, ids above the newest taken are new
    }
  }
  // Kept apart from last_id_: after an empty first read there is no id, yet the next read's
  // entries are new.
  baseline_ = true;
  // Entries gathered within the gap stay in slowest_ and go out with a later call, even one that
  // brings nothing new.
  if (slowest_.empty() || (last_event_ && now - *last_event_ < kGap)) return std::nullopt;
  api::Event event = SlowEvent(slowest_, gathered_);
  slowest_.clear();
  gathered_ = 0;
  last_event_ = now;
  return event;
}

}  // namespace qm::collect
