// Package tracker (adaptive fault detection): the fault tracker, which shares fault
// events with sibling agents on the host through files in a shared directory.
//
// "recordFaults" publishes each event of this agent that arrives on `inbound` as
// NotifyDir/<FaultFilePrefix><uuid>.fault (JSON, through ".tmp" and a rename); events older
// than Interlude at the last tick are dropped. "detectFaults" lists the directory
// at a tick when something changed in it since the last tick (an inotify watch,
// afd/dir_watch.h), while files it has seen wait for their deletion, and at least
// once a minute; it reads each new ".fault" file of another agent once, offers its
// event to `outbound` without waiting (a busy receiver gets it again next tick),
// and deletes the file at the first tick more than 5 seconds after it first saw it.
// Files whose names contain AgentName are this agent's own: never read or deleted.
// A directory that cannot be listed is warned about once (again only when the
// reason changes), and its recovery logged once at the plain level.
//
// Both tasks run under the restarting task runner on threads the Tracker owns, and
// report "Started", "OK" per tick and "Exited" to the task status table.
//
// Thread safety: Start once; Stop (and the destructor) from any thread. The tasks
// share only the settings, which never change, and the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "afd/dir_watch.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/tick_chan.h"

namespace qm::afd {

using TickChan = qm::TickChan;

struct TrackerOptions {
  std::string NotifyDir;  // the shared directory (the agent's log directory)
  // Events and files older than this are ignored; zero: anything before the tick.
  std::chrono::nanoseconds Interlude{0};
  // A published event's file is this prefix, its UUID and ".fault", e.g.
  // "qm-redis-metrics-" gives "qm-redis-metrics-<uuid>.fault".
  std::string FaultFilePrefix;
  std::uint64_t Host = 0;  // kept with the tracker; its tasks do not read it
  std::string AgentName;   // files whose names contain it are this agent's own
  // Called by "detectFaults" with the tick time when it has handled a tick (for
  // tests and tools that need to know a scan is complete); empty: not called. For
  // a tick that needed no listing it is called on the ticker's thread, so it must
  // not block.
  std::function<void(std::chrono::system_clock::time_point)> OnScanned{};
};

class Tracker {
 public:
  explicit Tracker(TrackerOptions options)
      : options_(std::move(options)), watch_(options_.NotifyDir) {}
  // Stops and joins both tasks.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts "recordFaults" (driven by tick1, reading inbound) and "detectFaults"
  // (driven by tick2, writing outbound) and returns at once. The queues must
  // outlive the tracker. "recordFaults" ends when tick1 or inbound is closed,
  // "detectFaults" when tick2 is closed. Later calls do nothing.
  void Start(std::shared_ptr<TickChan> tick1, std::shared_ptr<TickChan> tick2,
             Chan<api::Event>& inbound, Chan<api::Event>& outbound);

  // Ends both tasks at their next turn (also while they wait) and joins them.
  void Stop();

  const TrackerOptions& Options() const { return options_; }

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  void RecordFaults(TickChan& ticks, Chan<api::Event>& inbound, std::stop_token stop);
  void DetectFaults(TickChan& ticks, Chan<api::Event>& outbound, std::stop_token stop);
  // Publishes one event unless it is older than Interlude at `now`.
  void Record(const api::Event& e, const std::optional<TimePoint>& now);
  // One pass over the directory at tick time `now`.
  void Scan(TimePoint now, Chan<api::Event>& outbound);
  bool Stopping(const std::stop_token& stop) const {
    return stop_.load() != 0 || stop.stop_requested();
  }

  const TrackerOptions options_;
  // Says when "detectFaults" must list the directory; that task's alone.
  DirWatch watch_;
  // File name -> tick time at which "detectFaults" first saw it. That task's alone;
  // kept here so that it survives a restart of the task.
  std::map<std::string, TimePoint, std::less<>> faults_seen_;
  // Why the last scan could not list the directory; none when it could. Belongs to
  // "detectFaults" alone, like faults_seen_.
  std::optional<std::string> list_error_;
  // A fault the receiver could not take waits for the next tick's listing.
  bool offer_again_ = false;
  std::atomic<std::int32_t> stop_{0};
  // Closed when a task is asked to stop, to wake it from its wait.
  Chan<bool> record_wake_;
  Chan<bool> detect_wake_;
  // Declared last: destroyed (stopped and joined) before the state they use.
  std::jthread record_task_;
  std::jthread detect_task_;
};

}  // namespace qm::afd
