// The configuration-variables collector, task "getVariables", and its uploader,
// task "sendVarsToAPI".
//
// The collector reads the Redis server's whole configuration (CONFIG GET *) on the
// ticks its schedule picks, raises one "Redis Configuration Change" event per
// changed setting, and hands a snapshot of the full set to the uploader over a
// rendezvous queue whenever something changed (and once for the first set read).
// The uploader sends each set to the service (PUT /hosts/<host>/variables).
//
// Settings that hold secrets (see IsSecretSetting) are compared by their real
// values, so a change is still reported, but every value that leaves the collector
// (log line, event, uploaded set) is masked as "********".
//
//   collect::VarsCollector collector(pool, *oneSec->Subscribe(), inFault,
//                                  {.VarsFreq = settings.VarsFreq, .HostID = settings.HostID},
//                                  {.Results = vars, .Events = events});
//   tasks.GoRobust([&](std::stop_token stop) { collector.Run(stop); });
//   tasks.GoRobust([&](std::stop_token stop) { SendVarsToAPI(vars, client, hostId, stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "redis/pool.h"
#include "services/pulsecast.h"

namespace qm::collect {

inline constexpr std::string_view kConfigChangeEventType = "Redis Configuration Change";

// Setting name to value text, as the server returns them.
using VarSet = std::map<std::string, std::string>;

struct VarsCollectorOptions {
  // The vars-freq setting: the read period in seconds; 0 switches the collector off.
  int VarsFreq = 300;
  // The service's identifier of the monitored host (0: unknown).
  std::uint64_t HostID = 0;
  // How long CONFIG GET stays off after the server refused it (NOPERM, unknown
  // command); see CommandGate.
  std::chrono::nanoseconds RefusedRetry = std::chrono::hours(1);
};

// The queues the collector writes.
struct VarsCollectorPorts {
  // Snapshots for the uploader; waits until the uploader takes them.
  Chan<VarSet>& Results;
  // Change events, for the event reporter; never waits.
  Chan<api::Event>& Events;
  // When set and true, the server is a Sentinel, which has no CONFIG GET: the
  // collector reads nothing and says nothing of it (the INFO collector keeps it).
  const std::atomic<bool>* IsSentinel = nullptr;
};

// Whether the setting `name` holds a secret: one of requirepass, masterauth,
// tls-key-file-pass and tls-client-key-file-pass, in any letter case. Other names
// that contain "pass" or "auth" (tls-auth-clients) are shown as they are.
bool IsSecretSetting(std::string_view name);

// When the configuration is read. varsFreq > 0.
class VarsSchedule {
 public:
  explicit VarsSchedule(int varsFreq) : period_(static_cast<std::uint32_t>(varsFreq)) {}
  // Whether it is read on the tick of second `now`: always while `inFault` (the
  // high-alert period), otherwise only on the one second of each `varsFreq`-long
  // period that RandomlyWithin picks (without entropy). Picking takes a digest, so
  // each period's second is kept. May be called from any thread.
  bool Due(std::uint32_t now, bool inFault) const;

 private:
  const std::uint32_t period_;
  // The period's start in the high half, its chosen second in the low half, in one
  // word so that no reader sees one without the other. All ones: none yet (a
  // start the clock reaches in 2106).
  mutable std::atomic<std::uint64_t> memo_{~std::uint64_t{0}};
};

// The collector task. Everything given to the constructor must outlive it;
// `inFault` (the high-alert period) is read on every tick, from any thread's
// writes.
class VarsCollector {
 public:
  VarsCollector(redis::Pool& pool, services::TickChan& ticks, const std::atomic<bool>& inFault,
                VarsCollectorOptions options, VarsCollectorPorts ports)
      : pool_(pool), ticks_(ticks), inFault_(inFault), options_(options), ports_(ports) {}

  // getVariables: on every tick it gives back the connection borrowed on the
  // previous tick; on the ticks VarsSchedule picks it borrows one from the pool and
  // reads the configuration. A failed read is logged and changes nothing. Change
  // events dropped for a full queue are logged.
  //
  // Ticks that read nothing are handled by the queue's rule (base/tick_chan.h),
  // without waking the task. Returns at once with VarsFreq 0; otherwise when the
  // ticks or Results are closed or `stop` is requested. The known values start
  // afresh on every call, so the first set read after a restart is sent again,
  // without events.
  void Run(std::stop_token stop);

 private:
  redis::Pool& pool_;
  services::TickChan& ticks_;
  const std::atomic<bool>& inFault_;
  const VarsCollectorOptions options_;
  const VarsCollectorPorts ports_;
};

// The uploader's loop: sends every set received from `vars` with
// client.Hosts.ReportVariables(hostId, set) and records the outcome for
// "sendVarsToAPI" in the task status table ("Started" first, then "OK" or "Error"
// per set, "Exited" at the end). A failed upload is logged and not retried.
// Returns when `vars` is closed or `stop` is requested.
void SendVarsToAPI(Chan<VarSet>& vars, api::Client& client, std::uint64_t hostId,
                   std::stop_token stop);

}  // namespace qm::collect
