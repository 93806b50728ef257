// The query-sample relay: query samples that the sibling sniffer agent sends over
// the local link are decoded into the querySamples queue and uploaded to the
// service API in one batch per second.
//
//   auto link = agent::ConnectToSniffer(agent::SnifferSocketName(settings.RunDir, id),
//                                       {[&](net::pipe::PipeConn& c, std::stop_token) {
//                                         agent::CollectQuerySamples(c, querySamples);
//                                         return link::kConnUnusable;
//                                       }},
//                                       runner);
//   std::jthread sender([&](std::stop_token stop) {
//     agent::SendQuerySamplesToAPI(stop, querySamples, *oneSec, client, textRules);
//   });
//
// The stream on the link is the record stream of docs/link.md: one decoder per
// connection, QuerySample values with their nested Explain, ExplainError and
// QueryWarning records; unknown fields are skipped, missing ones stay zero. The
// writer side (QuerySampleWriter) serves the stand-in sniffer and the tests.
//
// Thread safety: any number of connection handlers may feed one queue; the sender
// is its only reader. Samples travel by reference and are changed (text removal)
// only by the sender, after they left the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/client.h"
#include "api/query_records.h"
#include "base/chan.h"
#include "link/link.h"
#include "services/pulsecast.h"
#include "telemetry/recstream.h"

namespace qm::agent {

using QuerySamplePtr = std::shared_ptr<api::QuerySample>;
using QuerySampleQueue = Chan<QuerySamplePtr>;

// The queue's capacity: bursts between two uploads are absorbed up to this.
inline constexpr std::size_t kQuerySampleQueueSize = 256;

// RunDir/qm-redis-metrics_<hostID>/ipc: where the sniffer finds this agent.
std::string SnifferSocketName(const std::string& runDir, std::uint64_t hostID);

// Starts the passive link at `socket` under the check-in name "connectToSniffer"
// with `commFunc` as its handlers, started by `runner`.
link::AgentLink ConnectToSniffer(const std::string& socket, std::vector<link::CommFunc> commFunc,
                                 const link::Runner& runner, link::LinkOptions options = {});

// Reads samples from `conn` until its stream ends or breaks, putting each on
// `samples` without waiting; a full queue drops the sample. Reports "OK"/"Error"
// for "collectQuerySamples" and logs the first drop after a successful put and,
// at the next successful put, how many were dropped.
void handleSampleConn(net::pipe::PipeConn& conn, QuerySampleQueue& samples);
// handleSampleConn between the "Started" and "Exited" reports.
void CollectQuerySamples(net::pipe::PipeConn& conn, QuerySampleQueue& samples);

// Which sample texts may leave the host.
struct SampleTextRules {
  bool DisableSamplingText = false;  // texts are removed, unless allowed below
  std::unordered_set<std::uint64_t> SampleTextWhitelist;  // query ids whose text is kept
};

// Once per tick: takes every sample waiting in `samples`, removes the texts the
// rules do not allow, and uploads them in one AddSamples request (not retried).
// Every 60 ticks logs "sent %d query samples (%d bundles) to API" when any were
// sent. A tick that finds nothing to send or log is handled by the queue's rule
// (base/tick_chan.h) without waking the task. Returns when `stop` is requested or
// the ticker is closed.
void SendQuerySamplesToAPI(std::stop_token stop, QuerySampleQueue& samples,
                           services::TickChan& ticker, api::Client& client,
                           const SampleTextRules& rules);

// The samples a decoded value carries: one QuerySample, a list of them, or none
// for a record of another type. Errors name the field that does not fit.
Result<std::vector<api::QuerySample>> QuerySamplesOf(const telemetry::RecordValue& value);

// Writes the sniffer's side of the stream into a caller-owned buffer: the type
// definitions once, then one value item per Write.
class QuerySampleWriter {
 public:
  struct Options {
    bool unknown_fields = false;  // add fields this agent does not know
    bool sparse = false;          // leave out every field but Query, Ts and Text
  };
  QuerySampleWriter(std::string* out, Options options);
  void Write(const api::QuerySample& s);

 private:
  void WriteField(const std::string& name, const api::QuerySample& s);
  telemetry::RecordEncoder enc_;
  Options options_;
  std::vector<std::string> fields_;
  std::uint64_t sample_id_ = 0, explain_id_ = 0, error_id_ = 0, warning_id_ = 0;
};

}  // namespace qm::agent
