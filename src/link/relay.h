// The query-sample relay: query samples that the sibling sniffer agent sends over
// the local link are decoded (api/query_stream.h) into the querySamples queue and
// uploaded to the service API in one batch per second.
//
//   QuerySampleQueue querySamples(kQuerySampleQueueSize);
//   auto link = link::ConnectToSniffer(link::SnifferSocketName(settings.RunDir, id),
//                                       {[&](net::pipe::PipeConn& c, std::stop_token) {
//                                         link::CollectQuerySamples(c, querySamples);
//                                         return link::kConnUnusable;
//                                       }},
//                                       runner);
//   link::QuerySampleSender sender(client, *oneSec->Subscribe(), querySamples, textRules);
//   tasks.GoRobust([&](std::stop_token stop) { sender.Run(stop); });
//
// Thread safety: any number of connection handlers may feed one queue; the sender
// is its only reader. Samples travel by value and are changed (text removal) only
// by the sender, after they left the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/client.h"
#include "api/query_records.h"
#include "base/chan.h"
#include "link/link.h"
#include "services/pulsecast.h"

namespace qm::link {

// The queue's capacity: bursts between two uploads are absorbed up to this many
// samples holding up to this many bytes in all (api::HeldBytes).
inline constexpr std::size_t kQuerySampleQueueSize = 256;
inline constexpr std::size_t kQuerySampleQueueBytes = 8 << 20;

// The queue from the connection handlers to the sender, bounded by count and by
// the bytes its samples hold. A sample charges its bytes when it is put and gives
// them back when it is taken.
class QuerySampleQueue {
 public:
  explicit QuerySampleQueue(std::size_t count, std::size_t bytes = kQuerySampleQueueBytes)
      : chan_(count), budget_(bytes) {}

  // Never waits. kFull when the sample does not fit the count or the bytes left.
  SendStatus TrySend(api::QuerySample s);
  RecvStatus TryRecv(api::QuerySample& s);
  // Waits for a sample; nullopt once the queue is closed and empty.
  std::optional<api::QuerySample> Recv();

  std::size_t size() const { return chan_.size(); }
  // Bytes the waiting samples hold.
  std::size_t bytes() const { return held_.load(); }

 private:
  struct Held {
    api::QuerySample sample;
    std::size_t bytes = 0;
  };
  Chan<Held> chan_;
  const std::size_t budget_;
  std::atomic<std::size_t> held_{0};
};

// RunDir/qm-redis-metrics_<hostID>/ipc: where the sniffer finds this agent.
std::string SnifferSocketName(const std::string& runDir, std::uint64_t hostID);

// Starts the passive link at `socket` under the check-in name "connectToSniffer"
// with `commFunc` as its handlers, started by `runner`.
link::AgentLink ConnectToSniffer(const std::string& socket, std::vector<link::CommFunc> commFunc,
                                 const link::Runner& runner, link::LinkOptions options = {});

// Reads samples from `conn` until its stream ends or breaks, putting each on
// `samples` without waiting; a sample that does not fit the queue, or alone holds
// more than api::kMaxSampleBytes, is dropped. Reports "OK"/"Error" for
// "collectQuerySamples" and logs the first drop after a successful put and, at the
// next successful put, how many were dropped.
void handleSampleConn(net::pipe::PipeConn& conn, QuerySampleQueue& samples);
// handleSampleConn between the "Started" and "Exited" reports.
void CollectQuerySamples(net::pipe::PipeConn& conn, QuerySampleQueue& samples);

// Which sample texts may leave the host.
struct SampleTextRules {
  bool DisableSamplingText = false;                       // texts are removed, unless allowed below
  std::unordered_set<std::uint64_t> SampleTextWhitelist;  // query ids whose text is kept
};

// The upload task, "sendQuerySamplesToAPI". Everything given to the
// constructor must outlive it.
class QuerySampleSender {
 public:
  QuerySampleSender(api::Client& client, services::TickChan& ticks, QuerySampleQueue& samples,
                    SampleTextRules rules)
      : client_(client), ticks_(ticks), samples_(samples), rules_(std::move(rules)) {}

  // Once per tick: takes every sample waiting in the queue, removes the texts
  // the rules do not allow, and uploads them in one AddSamples request (not
  // retried). Every 60 ticks logs "sent %d query samples (%d bundles) to API"
  // when any were sent. A tick that finds nothing to send or log is handled by
  // the queue's rule (base/tick_chan.h) without waking the task. Returns when
  // `stop` is requested or the ticks are closed.
  void Run(std::stop_token stop);

 private:
  api::Client& client_;
  services::TickChan& ticks_;
  QuerySampleQueue& samples_;
  const SampleTextRules rules_;
};

}  // namespace qm::link
