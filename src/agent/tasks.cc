#include "agent/tasks.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "afd/tracker.h"
#include "agent/bootstrap.h"
#include "agent/info_collector.h"
#include "agent/options.h"
#include "agent/relay.h"
#include "agent/send_faults.h"
#include "agent/vars_collector.h"
#include "api/records.h"
#include "base/chan.h"
#include "link/link.h"
#include "log/log.h"
#include "services/checkin.h"
#include "services/checkin_table.h"
#include "services/eventreporter.h"
#include "services/missed_ticks.h"
#include "services/pulsecast.h"
#include "services/sturdix.h"
#include "services/timeutil.h"
#include "telemetry/aggregator.h"
#include "telemetry/records.h"

namespace qm::agent {
namespace {

using namespace std::chrono_literals;

// Starts `body` under the task runner with its check-in reports: "Started" when
// each run begins and "Exited" when it returns or ends by a fault (the runner
// then starts it again).
void StartReported(services::Tasks& tasks, std::string name,
                   std::function<void(std::stop_token)> body) {
  tasks.GoRobust([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    services::Update(name, services::kStarted, "");
    struct ExitReport {
      const std::string& name;
      ~ExitReport() { services::Update(name, services::kExited, ""); }
    } exitReport{name};
    body(stop);
  });
}

// Everything the tasks share; lives until the process ends.
struct Wiring {
  explicit Wiring(Startup& s)
      : startup(s),
        settings(s.settings),
        eventClient(*s.ApiClient),
        faultTracker(afd::TrackerOptions{
            .NotifyDir = settings.LogDir,
            .Interlude = settings.FaultInterlude,
            .FaultFileName = std::string(kAgentName) + "-%s.fault",
            .Host = settings.HostID,
            .AgentName = std::string(kAgentName),
        }),
        textRules{
            .DisableSamplingText = settings.DisableSamplingText,
            .SampleTextWhitelist = {s.SampleTextWhitelist.begin(), s.SampleTextWhitelist.end()}} {}

  Startup& startup;
  const Settings& settings;
  Chan<telemetry::Sample> samples{20};
  QuerySampleQueue querySamples{kQuerySampleQueueSize};
  Chan<api::Event> events{20};
  Chan<api::Event> faultsToSend{0};
  Chan<api::Event> faultsReceived{0};
  Chan<VarSet> vars{0};
  Chan<int> aggregatorQuit{0};  // never signalled: the sender runs for ever
  std::shared_ptr<services::Ticker> oneSec = services::NewTicker(1s, 1s);
  std::atomic<bool> inFault{false};
  services::ApiEventClient eventClient;
  afd::Tracker faultTracker;
  const SampleTextRules textRules;
  link::AgentLink snifferLink;             // its task runs in `tasks`
  std::shared_ptr<redis::Pool> redisPool;  // set once the bootstrap found the server
  services::Tasks tasks;                   // last: its threads end before the rest goes
};

void StartTasks(Wiring& w) {
  // 1: the check-in loop (no check-in name of its own).
  w.tasks.GoRobust([&w](std::stop_token stop) {
    auto tick = w.oneSec->Subscribe();
    services::SendLoop(stop, w.settings.HostID, *tick);
  });
  // 2
  StartReported(w.tasks, "sys.GetMissedPulsecasts", [&w](std::stop_token stop) {
    services::GetMissedPulsecasts(stop, w.samples, w.settings.HostID, std::string(kAgentName),
                                  {w.oneSec});
  });
  // 3
  StartReported(w.tasks, "aggregator.SendToAggregator", [&w](std::stop_token stop) {
    constexpr telemetry::Ts kStaleSampleTime = 10;
    if (w.settings.AggregatorUseBinProto) {
      telemetry::SendBatchesToAggregator(stop, w.samples, kStaleSampleTime, w.aggregatorQuit,
                                         w.settings.AggregatorURI, log::GetOutput(),
                                         w.settings.SampleBatchSize);
    } else {
      telemetry::SendToAggregator(stop, w.samples, kStaleSampleTime, w.aggregatorQuit,
                                  w.settings.AggregatorURI, log::GetOutput());
    }
  });
  // 4
  StartReported(w.tasks, "sendEvents", [&w](std::stop_token stop) {
    services::AddThrottleEventType("Redis Connection Error");
    // A plain one-second timer of its own, started now rather than on the second.
    const std::shared_ptr<services::Ticker> timer = services::NewTicker(1s, -1ns);
    const std::shared_ptr<services::TickChan> tick = timer->Subscribe();
    services::ReportEvents(stop, w.eventClient, w.events, *tick, w.settings.EventResendPeriod);
  });
  // 5
  StartReported(w.tasks, "sendFaults", [&w](std::stop_token stop) {
    auto tick = w.oneSec->Subscribe();
    sendFaults(w.faultsReceived, *tick, w.settings.FaultDuration, w.inFault, stop);
  });
  // 6: the tracker runs its own two tasks; this one only starts them, so it
  // reports "Started" and nothing more.
  w.tasks.GoRobust([&w](std::stop_token) {
    services::Update("faultTracker.Start", services::kStarted, "");
    w.faultTracker.Start(w.oneSec->Subscribe(), w.oneSec->Subscribe(), w.faultsToSend,
                         w.faultsReceived);
  });
  // Between 6 and 7: the sniffer link. Each connection's samples go on querySamples
  // until its stream ends or breaks; the handler then returns 0 (connection
  // unusable) and the link waits for the next one. The link task joins the group,
  // so it stops and is joined with the other tasks.
  w.snifferLink = ConnectToSniffer(
      SnifferSocketName(w.settings.RunDir, w.settings.HostID),
      {[&w](net::pipe::PipeConn& conn, std::stop_token) {
        CollectQuerySamples(conn, w.querySamples);
        return link::kConnUnusable;
      }},
      [&w](std::function<void(std::stop_token)> task) {
        w.tasks.GoRobust(std::move(task));
        return std::jthread();
      },
      link::LinkOptions{.PeerGroup = w.settings.LinkGroup});
  // 7
  StartReported(w.tasks, "sendQuerySamplesToAPI", [&w](std::stop_token stop) {
    auto tick = w.oneSec->Subscribe();
    SendQuerySamplesToAPI(stop, w.querySamples, *tick, *w.startup.ApiClient, w.textRules);
  });
}

// Returns once a pool reaches the server; tasks 1-7 run meanwhile, so check-ins,
// events and query samples flow before Redis is up.
std::shared_ptr<redis::Pool> ConnectRedis(Wiring& w) {
  return connectToDB(BootstrapOptions{.HostID = w.settings.HostID,
                                      .Api = w.startup.ApiClient.get(),
                                      .Events = &w.events,
                                      .Binding = w.settings.Binding});
}

// 8-10: the collectors share the pool; the uploader takes what the variables
// collector hands over.
void StartCollectors(Wiring& w) {
  StartReported(w.tasks, "getStatus", [&w](std::stop_token stop) {
    auto tick = w.oneSec->Subscribe();
    getStatus(w.samples, w.events, w.faultsToSend, *tick, *w.redisPool,
              InfoCollectorSettings{.infoFreq = w.settings.InfoFreq, .hostId = w.settings.HostID},
              stop);
  });
  StartReported(w.tasks, "getVariables", [&w](std::stop_token stop) {
    auto tick = w.oneSec->Subscribe();
    getVariables(
        w.vars, w.events, *tick, *w.redisPool, w.inFault,
        VarsCollectorSettings{.varsFreq = w.settings.VarsFreq, .hostId = w.settings.HostID}, stop);
  });
  // Reports its own "Started" and "Exited".
  w.tasks.GoRobust([&w](std::stop_token stop) {
    SendVarsToAPI(w.vars, *w.startup.ApiClient, w.settings.HostID, stop);
  });
}

}  // namespace

void RunAgent(Startup& startup) {
  (void)services::ToBoundary(1s);
  static Wiring wiring(startup);  // static: the tasks use it until the process ends
  StartTasks(wiring);
  wiring.redisPool = ConnectRedis(wiring);
  StartCollectors(wiring);
  Chan<int> never;
  (void)never.Recv();
  std::abort();  // unreachable: nothing ever sends on `never`
}

}  // namespace qm::agent
