#include "collect/keys_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/tick_chan.h"
#include "collect/failure_run.h"
#include "collect/lent_conn.h"
#include "collect/key_replies.h"
#include "collect/optional_reads.h"
#include "collect/read_limits.h"
#include "collect/slow_schedule.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace qm::collect {
namespace {

using SystemClock = std::chrono::system_clock;

// A key the ACL's key patterns leave out is refused for that key only
// ("NOPERM ... access one of the keys ..."); the command itself stays on.
bool IsKeyRefusal(const Error& err) {
  const std::string_view m = err.message();
  return m.starts_with("NOPERM") && m.find("keys") != std::string_view::npos;
}

// One reply the read waits for, in the order the commands went out.
struct Step {
  enum class Kind { kSelect, kType, kLength, kGroups } kind;
  std::size_t key = 0;  // index into the keys (kType, kLength, kGroups)
  int db = 0;           // kSelect: the database selected
  KeyType expected = KeyType::kNone;  // kLength, kGroups: the type the command fits
};

class KeysReader {
 public:
  KeysReader(redis::Pool& pool, const KeysCollectorOptions& options, const KeysCollectorPorts& ports)
      : pool_(pool),
        options_(options),
        ports_(ports),
        gate_(OptionalGate("TYPE", kKeysTaskName, options.RefusedRetry)),
        known_(options.Keys.size(), KeyType::kNone),
        warned_(options.Keys.size(), false) {}

  void ReportAlive() const { ReportOptionalReads(kKeysTaskName, {&gate_}); }

  // One read at `now`. False when `stop` ended the wait for the sample queue.
  bool Read(SystemClock::time_point now, std::stop_token stop) {
    ReportAlive();
    if (!gate_.Open(now)) return true;
    LentConn conn(pool_);
    if (std::optional<Error> err = conn->Err()) {
      failures_.Failed(fmt::format("Unable to get redis connection from pool: {}", err->message()));
      return true;
    }
    const std::size_t n = options_.Keys.size();
    std::vector<KeyReading> readings(n);
    std::vector<bool> failed(n, false);
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (!RoundTrip(*conn, all, readings, failed, now)) return true;
    // Keys whose type changed were asked for the wrong length: once more, at once.
    std::vector<std::size_t> retyped;
    for (std::size_t i = 0; i < n; ++i) {
      if (failed[i] || readings[i].type == known_[i]) continue;
      known_[i] = readings[i].type;
      if (!LengthCommand(readings[i].type).empty()) retyped.push_back(i);
    }
    if (!retyped.empty()) {
      if (!RoundTrip(*conn, retyped, readings, failed, now)) return true;
      for (const std::size_t i : retyped) {
        if (!failed[i]) known_[i] = readings[i].type;
      }
    }
    failures_.Succeeded();
    gate_.Permitted();
    ReportAlive();

    telemetry::Sample sample{.Host = options_.HostID, .Timestamp = telemetry::FromTime(now)};
    for (std::size_t i = 0; i < n; ++i) {
      const WatchedKey& key = options_.Keys[i];
      if (failed[i]) continue;
      if (warned_[i]) {
        log::Print(fmt::format("watched key {} of database {} read again", ForLog(CutText(key.name, 64)),
                               key.db));
        warned_[i] = false;
      }
      AddKeySpecimens(key, readings[i], sample);
    }
    if (sample.Points.empty()) return true;
    return ports_.Samples.Send(std::move(sample), stop);
  }

 private:
  // Sends the commands for `keys` in one pipeline and reads their replies into
  // `readings`. False when the connection failed or the server refused TYPE.
  bool RoundTrip(redis::Conn& conn, std::vector<std::size_t> keys, std::vector<KeyReading>& readings,
                 std::vector<bool>& failed, SystemClock::time_point now) {
    const std::vector<WatchedKey>& all = options_.Keys;
    std::stable_sort(keys.begin(), keys.end(),
                     [&all](std::size_t a, std::size_t b) { return all[a].db < all[b].db; });
    std::vector<Step> steps;
    Status sent = Ok();
    int selected = 0;
    for (const std::size_t i : keys) {
      const WatchedKey& key = all[i];
      if (key.db != selected && sent) {
        sent = conn.Send("SELECT", key.db);
        steps.push_back({.kind = Step::Kind::kSelect, .db = key.db});
        selected = key.db;
      }
      if (sent) sent = conn.Send("TYPE", key.name);
      steps.push_back({.kind = Step::Kind::kType, .key = i});
      const std::string_view length = LengthCommand(known_[i]);
      if (!length.empty() && sent) {
        sent = conn.Send(length, key.name);
        steps.push_back({.kind = Step::Kind::kLength, .key = i, .expected = known_[i]});
      }
      if (known_[i] == KeyType::kStream && sent) {
        sent = conn.Send("XINFO", "GROUPS", key.name);
        steps.push_back({.kind = Step::Kind::kGroups, .key = i, .expected = KeyType::kStream});
      }
    }
    if (selected != 0 && sent) {
      sent = conn.Send("SELECT", 0);
      steps.push_back({.kind = Step::Kind::kSelect, .db = 0});
    }
    if (sent) sent = conn.Flush();
    if (!sent) {
      failures_.Failed(fmt::format("Error reading watched keys: {}", sent.error().message()));
      return false;
    }

    bool db_ok = true;
    for (const Step& step : steps) {
      const redis::Response r = conn.ReceiveWithin(kWatchedKeyLimits);
      if (std::optional<Error> err = conn.Err()) {
        failures_.Failed(fmt::format("Error reading watched keys: {}", err->message()));
        return false;
      }
      if (step.kind == Step::Kind::kSelect) {
        db_ok = r.ok();
        if (!db_ok) {
          for (const std::size_t i : keys) {
            if (all[i].db == step.db) KeyFailed(i, r.err->message(), failed);
          }
        }
        continue;
      }
      if (!db_ok || failed[step.key]) continue;
      KeyReading& reading = readings[step.key];
      if (step.kind == Step::Kind::kType) {
        if (r.err) {
          if (!IsKeyRefusal(*r.err) && gate_.Refused(*r.err, now)) return false;
          KeyFailed(step.key, r.err->message(), failed);
          continue;
        }
        reading = KeyReading{};
        reading.type = ParseKeyType(r.reply.str());
        reading.type_name = r.reply.str();
        continue;
      }
      // The length and groups fit only the type they were chosen for.
      if (reading.type != step.expected) continue;
      if (r.err) {
        KeyFailed(step.key, r.err->message(), failed);
      } else if (step.kind == Step::Kind::kLength && r.reply.is_integer()) {
        reading.length = r.reply.integer();
      } else if (step.kind == Step::Kind::kGroups) {
        Result<std::vector<StreamGroup>> groups = ReadStreamGroups(r.reply);
        if (groups) reading.groups = std::move(*groups);
        else KeyFailed(step.key, groups.error().message(), failed);
      }
    }
    return true;
  }

  // Leaves the key out of this read; the first failure of a run is logged.
  void KeyFailed(std::size_t i, std::string_view why, std::vector<bool>& failed) {
    failed[i] = true;
    if (warned_[i]) return;
    warned_[i] = true;
    const WatchedKey& key = options_.Keys[i];
    log::Warn("watched key {} of database {} not read: {}", ForLog(CutText(key.name, 64)), key.db,
              ForLog(why));
  }

  redis::Pool& pool_;
  const KeysCollectorOptions& options_;
  const KeysCollectorPorts& ports_;
  CommandGate gate_;
  std::vector<KeyType> known_;  // each key's type at the last read
  std::vector<bool> warned_;    // a failure of the key's is logged and not yet over
  FailureRun failures_{"Redis watched-key read"};
};

}  // namespace

void KeysCollector::Run(std::stop_token stop) {
  if (options_.Keys.empty()) return;
  if (options_.Period <= std::chrono::nanoseconds::zero()) {
    log::Print("watched-key sampling is disabled");
    return;
  }
  KeysReader reader(pool_, options_, ports_);
  RunEveryPeriodOffSentinel(ticks_, reader, options_.Period, ports_.IsSentinel, stop);
}

}  // namespace qm::collect
