#include "agent/tasks.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "afd/send_faults.h"
#include "afd/tracker.h"
#include "agent/options.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/thread_name.h"
#include "collect/bootstrap.h"
#include "collect/clients_collector.h"
#include "collect/info_collector.h"
#include "collect/key_census.h"
#include "collect/keys_collector.h"
#include "collect/latency_collector.h"
#include "collect/memory_advice.h"
#include "collect/sentinel_collector.h"
#include "collect/server_mode.h"
#include "collect/vars_collector.h"
#include "link/link.h"
#include "link/relay.h"
#include "log/log.h"
#include "platform/idle_pages.h"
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

// Samples older than this are dropped by the aggregator sender.
constexpr telemetry::Ts kStaleSampleTime = 10;
// From the start of the collectors until the start-up pages are given back: past
// the first check-in and the first round of the minute's reads.
constexpr auto kStartupSettles = 90s;

// Starts `body` under the task runner with its check-in reports: "Started" when
// each run begins and "Exited" when it returns or ends by a fault (the runner
// then starts it again).
void StartReported(services::Tasks& tasks, std::string name,
                   std::function<void(std::stop_token)> body) {
  tasks.GoRobust([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    NameThisThread(name);
    services::Update(name, services::kStarted, "");
    struct ExitReport {
      const std::string& name;
      ~ExitReport() { services::Update(name, services::kExited, ""); }
    } exitReport{name};
    body(stop);
  });
}

[[noreturn]] void NoAggregatorClient(const Error& e) {
  log::Fatal("unable to create UDP client: " + e.message());
}

// The binary protocol has no test stand-in: its client is always a socket.
std::unique_ptr<telemetry::AggregatorClient> AggregatorClientOrExit(const Settings& s) {
  if (s.AggregatorUseBinProto) {
    auto udp = telemetry::NewUdpClient("udp", s.AggregatorURI);
    if (!udp) NoAggregatorClient(udp.error());
    return std::move(*udp);
  }
  auto client = telemetry::NewAggregatorClient("udp", s.AggregatorURI);
  if (!client) NoAggregatorClient(client.error());
  return std::move(*client);
}

}  // namespace

// Everything the tasks share, in the order it is made; members are destroyed in
// the reverse order, the runner's threads first.
struct Agent::Wiring {
  explicit Wiring(Startup& s)
      : startup(s),
        settings(s.settings),
        api(*s.ApiClient),
        aggregatorClient(AggregatorClientOrExit(settings)),
        aggregatorSender(*aggregatorClient, samples, stalePause, log::GetOutput(),
                         {.BinaryProto = settings.AggregatorUseBinProto,
                          .BatchSize = settings.SampleBatchSize,
                          .StaleSampleTime = kStaleSampleTime}),
        eventClient(api),
        eventReporter(eventClient, settings.EventResendPeriod),
        sendFaults(faultsReceived, *sendFaultsTicks, settings.FaultDuration, inFault),
        faultTracker(afd::TrackerOptions{
            .NotifyDir = settings.LogDir,
            .Interlude = settings.FaultInterlude,
            .FaultFilePrefix = std::string(kAgentName) + "-",
            .Host = settings.HostID,
            .AgentName = std::string(kAgentName),
        }),
        querySender(
            api, *querySenderTicks, querySamples,
            {.DisableSamplingText = settings.DisableSamplingText,
             .SampleTextWhitelist = {s.SampleTextWhitelist.begin(), s.SampleTextWhitelist.end()}}),
        tasks(RunnerOptions(settings)) {
    eventReporter.AddThrottleEventType("Redis Connection Error");
    eventReporter.AddThrottleEventType(std::string(collect::kEvictionsEventType));
    // Memory advice: each verdict at most once per resend period.
    for (std::string_view type : collect::kMemoryAdviceEventTypes) {
      eventReporter.AddThrottleEventType(std::string(type));
    }
  }

  Startup& startup;
  const Settings& settings;
  api::Client& api;
  // The queues.
  Chan<telemetry::Sample> samples{20};
  link::QuerySampleQueue querySamples{link::kQuerySampleQueueSize};
  Chan<api::Event> events{20};
  Chan<api::Event> faultsToSend{0};
  Chan<api::Event> faultsReceived{0};
  Chan<collect::VarSet> vars{0};
  // The shared clock and the subscriptions of the tasks that keep theirs across
  // restarts (a subscription is never removed, so one per restart would pile up).
  std::shared_ptr<services::Ticker> oneSec = services::NewTicker(1s, 1s, "oneSec");
  std::shared_ptr<services::TickChan> checkinTicks = oneSec->Subscribe();
  std::shared_ptr<services::TickChan> sendFaultsTicks = oneSec->Subscribe();
  std::shared_ptr<services::TickChan> querySenderTicks = oneSec->Subscribe();
  std::shared_ptr<services::TickChan> missedTicks = oneSec->Subscribe();
  // Shared state between tasks.
  std::atomic<bool> inFault{false};            // sendFaults -> getVariables, getKeyCensus
  std::atomic<bool> takesLatencyStats{false};  // getStatus -> getLatency
  // getStatus (and the start) -> getSentinel, getVariables, getLatency
  std::atomic<bool> isSentinel{false};
  telemetry::StaleSamplePause stalePause;  // getStatus -> the aggregator sender
  // The task objects.
  std::unique_ptr<telemetry::AggregatorClient> aggregatorClient;
  telemetry::AggregatorSender aggregatorSender;
  services::ApiEventClient eventClient;
  services::EventReporter eventReporter;
  afd::SendFaults sendFaults;
  afd::Tracker faultTracker;
  link::QuerySampleSender querySender;
  link::AgentLink snifferLink;  // its task runs in `tasks`
  // Made once the bootstrap found the server.
  std::shared_ptr<redis::Pool> redisPool;
  std::shared_ptr<services::TickChan> statusTicks;
  std::shared_ptr<services::TickChan> varsTicks;
  std::shared_ptr<services::TickChan> latencyTicks;
  std::shared_ptr<services::TickChan> sentinelTicks;
  std::shared_ptr<services::TickChan> keysTicks;
  std::shared_ptr<services::TickChan> censusTicks;
  std::optional<collect::InfoCollector> infoCollector;
  std::optional<collect::VarsCollector> varsCollector;
  std::optional<collect::LatencyCollector> latencyCollector;
  std::optional<collect::SentinelCollector> sentinelCollector;
  std::optional<collect::KeysCollector> keysCollector;
  std::optional<collect::KeyCensus> keyCensus;
  // getClients: who is connected.
  std::shared_ptr<services::TickChan> clientsTicks;
  std::optional<collect::ClientsCollector> clientsCollector;
  services::Tasks tasks;  // last: its threads end before the rest goes
};

Agent::Agent(Startup& startup) {
  (void)services::ToBoundary(1s);
  w_ = std::make_unique<Wiring>(startup);
}

Agent::~Agent() = default;

namespace {

void StartTasks(Agent::Wiring& w) {
  // 1: the check-in loop (no check-in name of its own).
  w.tasks.GoRobust([&w](std::stop_token stop) {
    NameThisThread("checkin");
    w.startup.Checkins->SendLoop(stop, w.settings.HostID, *w.checkinTicks);
  });
  // 2
  StartReported(w.tasks, "sys.GetMissedPulsecasts", [&w](std::stop_token stop) {
    services::GetMissedPulsecasts(stop, w.samples, w.settings.HostID, std::string(kAgentName),
                                  {w.oneSec}, *w.missedTicks);
  });
  // 3
  StartReported(w.tasks, "aggregator.SendToAggregator",
                [&w](std::stop_token stop) { w.aggregatorSender.Run(stop); });
  // 4
  StartReported(w.tasks, "sendEvents", [&w](std::stop_token stop) {
    // A plain one-second timer of its own, started now rather than on the second,
    // and waited for only while a throttled event is pending.
    w.eventReporter.Run(stop, w.events, 1s);
  });
  // 5
  StartReported(w.tasks, "sendFaults", [&w](std::stop_token stop) { w.sendFaults.Run(stop); });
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
  w.snifferLink = link::ConnectToSniffer(
      link::SnifferSocketName(w.settings.RunDir, w.settings.HostID),
      {[&w](net::pipe::PipeConn& conn, std::stop_token) {
        link::CollectQuerySamples(conn, w.querySamples);
        return link::kConnUnusable;
      }},
      [&w](std::function<void(std::stop_token)> task) {
        w.tasks.GoRobust(std::move(task));
        return std::jthread();
      },
      link::LinkOptions{.PeerGroup = w.settings.LinkGroup});
  // 7
  StartReported(w.tasks, "sendQuerySamplesToAPI",
                [&w](std::stop_token stop) { w.querySender.Run(stop); });
}

// Returns once a pool reaches the server; tasks 1-7 run meanwhile, so check-ins,
// events and query samples flow before Redis is up.
std::shared_ptr<redis::Pool> ConnectRedis(Agent::Wiring& w) {
  const Settings& o = w.settings;
  return connectToDB(collect::BootstrapOptions{.HostID = o.HostID,
                                               .Api = &w.api,
                                               .Events = &w.events,
                                               .Binding = o.Binding,
                                               .Transport = RedisTransportOf(o)});
}

// 8-11: the collectors share the pool; the uploader takes what the variables
// collector hands over; the latency collector learns the server's version from
// the INFO collector.
void StartCollectors(Agent::Wiring& w) {
  w.statusTicks = w.oneSec->Subscribe();
  w.infoCollector.emplace(
      *w.redisPool, *w.statusTicks, w.stalePause,
      collect::InfoCollectorOptions{.InfoFreq = w.settings.InfoFreq,
                                    .HostID = w.settings.HostID,
                                    .FaultDetectors = FaultDetectorNames(w.settings.FaultDetectors),
                                    .RefusedRetry = w.settings.RedisRefusedRetry},
      collect::InfoCollectorPorts{.Samples = w.samples,
                                  .Events = w.events,
                                  .RecordedFaults = w.faultsToSend,
                                  .TakesLatencyStats = &w.takesLatencyStats,
                                  .IsSentinel = &w.isSentinel});
  StartReported(w.tasks, "getStatus", [&w](std::stop_token stop) { w.infoCollector->Run(stop); });

  w.varsTicks = w.oneSec->Subscribe();
  w.varsCollector.emplace(
      *w.redisPool, *w.varsTicks, w.inFault,
      collect::VarsCollectorOptions{.VarsFreq = w.settings.VarsFreq,
                                    .HostID = w.settings.HostID,
                                    .RefusedRetry = w.settings.RedisRefusedRetry},
      collect::VarsCollectorPorts{
          .Results = w.vars, .Events = w.events, .IsSentinel = &w.isSentinel});
  StartReported(w.tasks, "getVariables",
                [&w](std::stop_token stop) { w.varsCollector->Run(stop); });
  // Reports its own "Started" and "Exited".
  w.tasks.GoRobust([&w](std::stop_token stop) {
    NameThisThread("sendVarsToAPI");
    collect::SendVarsToAPI(w.vars, w.api, w.settings.HostID, stop);
  });

  w.latencyTicks = w.oneSec->Subscribe();
  w.latencyCollector.emplace(
      *w.redisPool, *w.latencyTicks, w.takesLatencyStats,
      collect::LatencyCollectorOptions{.Period = w.settings.RedisLatencyPeriod,
                                       .HostID = w.settings.HostID,
                                       .RefusedRetry = w.settings.RedisRefusedRetry,
                                       .SpikeResend = w.settings.EventResendPeriod},
      collect::LatencyCollectorPorts{
          .Samples = w.samples, .Events = w.events, .IsSentinel = &w.isSentinel});
  StartReported(w.tasks, std::string(collect::kLatencyTaskName),
                [&w](std::stop_token stop) { w.latencyCollector->Run(stop); });

  w.sentinelTicks = w.oneSec->Subscribe();
  w.sentinelCollector.emplace(
      *w.redisPool, *w.sentinelTicks, w.isSentinel,
      collect::SentinelCollectorOptions{.Period = w.settings.RedisSentinelPeriod,
                                        .HostID = w.settings.HostID,
                                        .RefusedRetry = w.settings.RedisRefusedRetry},
      collect::SentinelCollectorPorts{.Samples = w.samples, .Events = w.events});
  StartReported(w.tasks, std::string(collect::kSentinelTaskName),
                [&w](std::stop_token stop) { w.sentinelCollector->Run(stop); });

  // Checked when the options were read: a bad list never gets this far.
  Result<std::vector<collect::WatchedKey>> keys = collect::ParseWatchedKeys(w.settings.RedisWatchKeys);
  if (keys && !keys->empty()) {
    w.keysTicks = w.oneSec->Subscribe();
    w.keysCollector.emplace(*w.redisPool, *w.keysTicks,
                            collect::KeysCollectorOptions{.Period = w.settings.RedisWatchKeysPeriod,
                                                          .HostID = w.settings.HostID,
                                                          .RefusedRetry = w.settings.RedisRefusedRetry,
                                                          .Keys = std::move(*keys)},
                            collect::KeysCollectorPorts{.Samples = w.samples, .IsSentinel = &w.isSentinel});
    StartReported(w.tasks, std::string(collect::kKeysTaskName),
                  [&w](std::stop_token stop) { w.keysCollector->Run(stop); });
  }

  if (w.settings.RedisKeyCensus) {
    const Settings& s = w.settings;
    w.censusTicks = w.oneSec->Subscribe();
    w.keyCensus.emplace(*w.redisPool, *w.censusTicks,
                        collect::KeyCensusOptions{.Enabled = true,
                                                  .Budget = s.RedisKeyCensusBudget,
                                                  .Delimiter = s.RedisKeyCensusDelimiter,
                                                  .SendNames = s.RedisKeyCensusNames,
                                                  .MaxOpsPerSecond = s.RedisKeyCensusMaxOps,
                                                  .OnPrimary = s.RedisKeyCensusOnPrimary,
                                                  .HostID = s.HostID,
                                                  .RefusedRetry = s.RedisRefusedRetry},
                        collect::KeyCensusPorts{
                            .Samples = w.samples, .InFault = &w.inFault, .IsSentinel = &w.isSentinel});
    StartReported(w.tasks, std::string(collect::kKeyCensusTaskName),
                  [&w](std::stop_token stop) { w.keyCensus->Run(stop); });
  }
  w.clientsTicks = w.oneSec->Subscribe();
  w.clientsCollector.emplace(
      *w.redisPool, *w.clientsTicks,
      collect::ClientsCollectorOptions{
          .Period = w.settings.RedisClientsPeriod,
          .MaxClients = w.settings.RedisClientsMax,
          .IdleAfter =
              std::chrono::duration_cast<std::chrono::seconds>(w.settings.RedisClientsIdle),
          .BufferLimit = w.settings.RedisClientBufferLimit,
          .HostID = w.settings.HostID,
          .RefusedRetry = w.settings.RedisRefusedRetry,
          .EventResend = w.settings.EventResendPeriod},
      collect::ClientsCollectorPorts{
          .Samples = w.samples, .Events = w.events, .IsSentinel = &w.isSentinel});
  StartReported(w.tasks, std::string(collect::kClientsTaskName),
                [&w](std::stop_token stop) { w.clientsCollector->Run(stop); });
}

// What the server is, asked once before the collectors start, so that on a
// Sentinel the reads it lacks stay off from the first tick, and the log says early
// what the agent watches. The INFO collector follows the mode from then on.
void LearnServerMode(Agent::Wiring& w) {
  const redis::ConnPtr conn = w.redisPool->Get();
  const bool sentinel = collect::ReadServerMode(*conn) == collect::kSentinelMode;
  (void)conn->Close();
  if (!sentinel) return;
  w.isSentinel.store(true);
  log::Info("{} on host {} watches a Redis Sentinel: configuration and latency reads are off",
            kAgentName, w.settings.HostID);
}

}  // namespace

void Agent::Run() {
  StartTasks(*w_);
  w_->redisPool = ConnectRedis(*w_);
  LearnServerMode(*w_);
  StartCollectors(*w_);
  // By now every task has run its first rounds (the check-in's and the minute's
  // reads included): the code and constants only start-up used go back.
  std::this_thread::sleep_for(kStartupSettles);
  const std::size_t advised = platform::ReleaseStartupPages();
  log::Debug("start-up pages released ({} KiB of read-only mappings)", advised / 1024);
  Chan<int> never;
  (void)never.Recv();
  std::abort();  // unreachable: nothing ever sends on `never`
}

}  // namespace qm::agent
