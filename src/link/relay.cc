/*
 * Moves query samples from a connection to the API through a queue bounded by count and bytes.
 * Connection handlers decode records and put samples without waiting, so a slow upload costs
 * dropped samples instead of a stalled reader. The sender drains the queue on a tick, strips texts
 * and uploads what it took. Both sides share the held byte total: a put reserves bytes before the
 * sample becomes visible, a take returns them afterwards.
 */
#include "link/relay.h"

#include "api/query_stream.h"
#include "base/format.h"
#include "log/log.h"
#include "services/checkin_table.h"

namespace qm::link {
namespace {

constexpr const char* kCollect = "collectQuerySamples";
constexpr const char* kSend = "sendQuerySamplesToAPI";
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kTicksPerSummary = 60;

void Report(const char* task, std::string_view status) { services::Update(task, status, ""); }

}  // namespace

std::string SnifferSocketName(const std::string& runDir, std::uint64_t hostID) {
  std::string dir = runDir;
  // An empty runDir stays empty, which gives a relative name; "/run" with host 7 gives
  // "/run/qm-redis-metrics_7/ipc".
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return fmt::format("{}{}_{}/ipc", dir, "qm-redis-metrics", hostID);
}

link::AgentLink ConnectToSniffer(const std::string& socket, std::vector<link::CommFunc> commFunc,
                                 const link::Runner& runner, link::LinkOptions options) {
  return link::ConnectAgents(socket, "connectToSniffer", false, runner, std::move(commFunc),
                             std::move(options));
}

SendStatus QuerySampleQueue::TrySend(api::QuerySample s) {
  const std::size_t n = api::HeldBytes(s);
  std::size_t held = held_.load();
  do {
    // The subtraction cannot wrap, because the total grows only after passing this test. With
    // 8388000 of 8388608 bytes held, 608 remain and a 700-byte sample gets kFull. A failed
    // exchange reloads `held`, so the test repeats on the current total.
    if (n > budget_ - held) return SendStatus::kFull;
  } while (!held_.compare_exchange_weak(held, held + n));
  const SendStatus st = chan_.TrySend(Held{std::move(s), n});
  // The channel refused the sample, so its reservation must be returned or the budget would shrink
  // for good.
  if (st != SendStatus::kOk) held_ -= n;
  return st;
}

RecvStatus QuerySampleQueue::TryRecv(api::QuerySample& s) {
  Held h;
  const RecvStatus st = chan_.TryRecv(h);
  if (st != RecvStatus::kOk) return st;
  held_ -= h.bytes;
  s = std::move(h.sample);
  return st;
}

std::optional<api::QuerySample> QuerySampleQueue::Recv() {
  std::optional<Held> h = chan_.Recv();
  if (!h) return std::nullopt;
  held_ -= h->bytes;
  return std::move(h->sample);
}

void handleSampleConn(net::pipe::PipeConn& conn, QuerySampleQueue& samples) {
  std::uint32_t errorCount = 0;
  telemetry::RecordDecoder decoder;
  std::string chunk(kReadChunk, '\0');
  auto fail = [](const Error& e) {
    Report(kCollect, services::kError);
    log::Warn("error reading sample: {}", ForLog(e.message()));
  };
  for (;;) {
    auto value = decoder.Next();
    if (!value) return fail(value.error());
    // No complete record is buffered yet. Reading only then drains all records of one chunk before
    // the next read.
    if (!*value) {
      auto n = conn.Read(chunk);
      if (!n) return fail(n.error());
      decoder.Feed(std::string_view(chunk).substr(0, *n));
      continue;
    }
    auto decoded = api::QuerySamplesOf(**value);
    if (!decoded) return fail(decoded.error());
    auto drop = [&] {
      Report(kCollect, services::kError);
      // Only the first drop of a run warns: three drops and then a successful put give one warning
      // and one "after discarding 3".
      if (++errorCount == 1) log::Warn("collectQuerySamples: cannot queue sample");
    };
    for (std::size_t i = 0; i < decoded->oversized; ++i) drop();
    for (api::QuerySample& s : decoded->samples) {
      if (samples.TrySend(std::move(s)) != SendStatus::kOk) {
        drop();
        continue;
      }
      Report(kCollect, services::kOK);
      if (errorCount != 0) {
        log::Info("collectQuerySamples: queued sample successfully after discarding {}",
                  errorCount);
        errorCount = 0;
      }
    }
  }
}

void CollectQuerySamples(net::pipe::PipeConn& conn, QuerySampleQueue& samples) {
  Report(kCollect, services::kStarted);
  handleSampleConn(conn, samples);
  Report(kCollect, services::kExited);
}

void QuerySampleSender::Run(std::stop_token stop) {
  int tickCount = 0, sendCount = 0, samplesSent = 0;
  // An empty queue between summaries leaves a tick nothing but its count.
  IdleTicks idle(ticks_, [&](std::chrono::system_clock::time_point) {
    // Declines the tick that completes the count, so the loop below does the summary and reset.
    // Were it counted here, the loop's next increment would give 61 and miss the equality test.
    if (samples_.size() != 0 || tickCount + 1 == kTicksPerSummary) return false;
    ++tickCount;
    return true;
  });
  while (ticks_.Recv(stop)) {
    std::vector<api::QuerySample> pending;
    for (api::QuerySample s; samples_.TryRecv(s) == RecvStatus::kOk;) {
      if (rules_.DisableSamplingText && !rules_.SampleTextWhitelist.contains(s.Query)) {
        s.Text.clear();
        s.Truncated = false;
      }
      pending.push_back(std::move(s));
    }
    if (!pending.empty()) {
      // A failed batch is discarded with `pending`, and its samples stay out of the totals.
      const api::Outcome reply = client_.Queries.AddSamples(pending);
      if (reply.ok()) {
        Report(kSend, services::kOK);
        samplesSent += static_cast<int>(pending.size());
        sendCount += 1;
      } else {
        Report(kSend, services::kError);
        log::Warn("error sending {} samples to API: {}", pending.size(),
                  ForLog(reply.error->message()));
      }
    }
    if (++tickCount == kTicksPerSummary) {
      tickCount = 0;
      if (samplesSent != 0) {
        log::Info("sent {} query samples ({} bundles) to API", samplesSent, sendCount);
        samplesSent = 0;
        sendCount = 0;
      }
    }
  }
}

}  // namespace qm::link
