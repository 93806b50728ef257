#include "afd/tracker.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "afd/fault_file.h"
#include "base/format.h"
#include "base/thread_name.h"
#include "log/log.h"
#include "services/checkin_table.h"
#include "services/sturdix.h"

namespace qm::afd {
namespace {

constexpr std::string_view kRecordFaults = "recordFaults";
constexpr std::string_view kDetectFaults = "detectFaults";
constexpr std::string_view kFaultSuffix = ".fault";
// A sibling's file is deleted at the first tick more than this after we first saw it.
constexpr auto kDeleteAfter = std::chrono::seconds(5);

// Reports "Started" now and "Exited" however the task body ends.
class TaskReport {
 public:
  explicit TaskReport(std::string_view task) : task_(task) {
    NameThisThread(task_);
    services::Update(task_, services::kStarted, "");
  }
  ~TaskReport() { services::Update(task_, services::kExited, ""); }
  TaskReport(const TaskReport&) = delete;
  TaskReport& operator=(const TaskReport&) = delete;

 private:
  std::string_view task_;
};

// An event in its full form (DebugString) for the log.
struct EventRecord {
  const api::Event& e;
};
std::string DebugString(const EventRecord& r) {
  const api::Event& e = r.e;
  return DebugRecord(
      "api::Event",
      {RecordField("Start", e.Start), RecordField("UUID", e.UUID), RecordField("Host", e.Host),
       RecordField("Type", e.Type), RecordField("Category", e.Category),
       RecordField("Metric", e.Metric), RecordField("Duration", e.Duration),
       RecordField("Level", e.Level), RecordField("Score", e.Score),
       RecordField("Digest", e.Digest), RecordField("Message", e.Message),
       RecordField("Meta", e.Meta), RecordField("Action", e.Action)});
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

Tracker::~Tracker() { Stop(); }

void Tracker::Start(std::shared_ptr<TickChan> tick1, std::shared_ptr<TickChan> tick2,
                    Chan<api::Event>& inbound, Chan<api::Event>& outbound) {
  if (record_task_.joinable() || detect_task_.joinable()) return;
  record_task_ = std::jthread([this, tick1, &inbound](std::stop_token stop) {
    services::Run(stop, [&](std::stop_token s) { RecordFaults(*tick1, inbound, s); });
  });
  detect_task_ = std::jthread([this, tick2, &outbound](std::stop_token stop) {
    services::Run(stop, [&](std::stop_token s) { DetectFaults(*tick2, outbound, s); });
  });
}

void Tracker::Stop() {
  stop_.store(1);
  record_task_.request_stop();
  detect_task_.request_stop();
  if (record_task_.joinable()) record_task_.join();
  if (detect_task_.joinable()) detect_task_.join();
}

void Tracker::RecordFaults(TickChan& ticks, Chan<api::Event>& inbound, std::stop_token stop) {
  std::stop_callback wake(stop, [this] { record_wake_.Close(); });
  TaskReport report(kRecordFaults);
  std::optional<TimePoint> now;  // the last tick; none yet: no event is too old
  const auto on_tick = [&now](TimePoint t) {
    now = t;
    services::Update(kRecordFaults, services::kOK, "");
  };
  // A tick only moves `now`: that is done without waking this task.
  IdleTicks idle(ticks, [&on_tick](TimePoint t) {
    on_tick(t);
    return true;
  });
  bool closed = false;
  while (!Stopping(stop) && !closed) {
    Select(OnRecv(inbound,
                  [&](std::optional<api::Event> e) {
                    if (e) {
                      Record(*e, now);
                    } else {
                      closed = true;
                    }
                  }),
           OnRecv(ticks,
                  [&](std::optional<TimePoint> t) {
                    if (t) {
                      on_tick(*t);
                    } else {
                      closed = true;
                    }
                  }),
           OnRecv(record_wake_, [](std::optional<bool>) {}));
  }
}

void Tracker::Record(const api::Event& e, const std::optional<TimePoint>& now) {
  const TimePoint start{std::chrono::seconds(e.Start)};
  if (now && start + options_.Interlude < *now) {
    log::Debug("fault is too old, ignoring: {}", DebugString(EventRecord{e}));
    return;
  }
  // Our file names come from our own identifiers only; one that could name another
  // path is refused rather than cleaned up.
  if (!IsFileNameSafeId(e.UUID)) {
    log::Warn("fault event has no usable identifier, not published: {}", Quote(e.UUID));
    return;
  }
  const std::string path =
      JoinPath(options_.NotifyDir, options_.FaultFilePrefix + e.UUID + std::string(kFaultSuffix));
  if (Status published = PublishFaultFile(path, EncodeFaultFile(e)); !published) {
    log::Warn(published.error().message());
  }
}

void Tracker::DetectFaults(TickChan& ticks, Chan<api::Event>& outbound, std::stop_token stop) {
  std::stop_callback wake(stop, [this] { detect_wake_.Close(); });
  TaskReport report(kDetectFaults);
  // A tick that finds nothing to list (no change in the directory, no file waiting
  // for its deletion or to be offered again, no full listing due) is done without
  // waking this task.
  IdleTicks idle(ticks, [this](TimePoint t) {
    if (!faults_seen_.empty() || offer_again_ || !watch_.Quiet(t)) return false;
    services::Update(kDetectFaults, services::kOK, "");
    if (options_.OnScanned) options_.OnScanned(t);
    return true;
  });
  for (;;) {
    std::optional<TimePoint> tick;
    bool closed = false;
    Select(OnRecv(ticks,
                  [&](std::optional<TimePoint> t) {
                    tick = t;
                    closed = !t;
                  }),
           OnRecv(detect_wake_, [](std::optional<bool>) {}));
    if (closed) return;
    if (tick) services::Update(kDetectFaults, services::kOK, "");
    if (Stopping(stop)) return;
    if (!tick) continue;
    Scan(*tick, outbound);
    if (options_.OnScanned) options_.OnScanned(*tick);
  }
}

void Tracker::Scan(TimePoint now, Chan<api::Event>& outbound) {
  // Asked every tick, so that the watch's events never pile up. Files seen and
  // not yet deleted need the listing for their timed deletion, a fault the
  // receiver could not take the listing that offers it again.
  const bool changed = watch_.Due(now);
  if (!changed && faults_seen_.empty() && !offer_again_) return;
  offer_again_ = false;
  auto names = ListDir(options_.NotifyDir);
  // A missing or unreadable directory stays so for a while (until someone makes it
  // or mends its mode): one warning when listing starts to fail (or fails for
  // another reason), one line when it works again, not a warning every second.
  if (!names) {
    if (list_error_ != names.error().message()) log::Warn(names.error().message());
    list_error_ = names.error().message();
    return;
  }
  if (list_error_) {
    log::Info("fault notification directory {} can be read again", options_.NotifyDir);
    list_error_.reset();
  }
  // Forget the files that are gone (another watcher deleted them), so that the
  // map holds no more than the directory does.
  std::erase_if(faults_seen_, [&](const auto& seen) {
    return !std::binary_search(names->begin(), names->end(), seen.first);
  });

  // Files that cannot be read: one warning for the whole pass, however many a
  // sibling (or someone else) left there; with more than one, each reason goes to
  // the debug level.
  std::size_t skipped = 0;
  std::string first_skipped;
  const auto skip = [&](const std::string& why) {
    if (++skipped == 1) {
      first_skipped = ForLog(why);
      return;
    }
    if (skipped == 2) log::Debug(first_skipped);
    log::Debug(ForLog(why));
  };
  for (const std::string& name : *names) {
    if (!name.ends_with(kFaultSuffix)) continue;
    if (name.find(options_.AgentName) != std::string::npos) continue;
    const std::string path = JoinPath(options_.NotifyDir, name);

    if (auto seen = faults_seen_.find(name); seen != faults_seen_.end()) {
      if (now - seen->second > kDeleteAfter) {
        Status removed = RemoveEntry(path);
        if (!removed) log::Debug(ForLog(removed.error().message()));
        // Forgotten only once it is gone; otherwise the deletion is retried next
        // tick, and the file is not read and delivered a second time.
        if (removed || removed.error().is(ErrorKind::kNotFound)) faults_seen_.erase(seen);
      }
      continue;
    }
    faults_seen_.emplace(name, now);

    auto info = StatEntry(path);
    if (!info) {
      skip(info.error().message());
      continue;
    }
    if (info->modified < now - options_.Interlude) continue;  // deleted in 5 s
    auto content = ReadFaultFile(path);
    if (!content) {
      skip(content.error().message());
      continue;
    }
    auto event = DecodeFaultFile(*content);
    if (!event) {
      skip(fmt::format("Couldn't unmarshall JSON for fault file {}: {}", name,
                       event.error().message()));
      continue;
    }
    if (outbound.TrySend(*event) == SendStatus::kOk) {
      log::Info("acknowledged fault {}", ForLog(name));
    } else {
      log::Debug("couldn't send fault notification to channel");
      faults_seen_.erase(name);  // read and offered again next tick
      offer_again_ = true;
    }
  }
  if (skipped == 1) log::Warn(first_skipped);
  if (skipped > 1) log::Warn("skipped {} fault files, the first: {}", skipped, first_skipped);
}

}  // namespace qm::afd
