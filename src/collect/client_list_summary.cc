/*
 * Turns the text of one CLIENT LIST reply into a ClientsSummary in a single pass, then writes such
 * a summary out as gauges. SummarizeClientList pulls lines from the scanner and updates counts and
 * totals per line; ranking the names and cutting the list of large buffers wait until the scan has
 * ended, since both need the full set. Names are counted under views into the reply text, which
 * therefore has to stay alive for the whole call. The summary holds its own strings and may
 * outlive that text.
 */
#include "collect/client_list_summary.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "collect/client_list_replies.h"
#include "collect/read_limits.h"

namespace qm::collect {
namespace {

// a + b, held at the largest value rather than wrapping (a server may send any
// figure); both are at least 0.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  // The test subtracts instead of adding because a signed a + b that overflows is undefined. With
  // b = 10 and a five below the maximum, a is above max - 10, so the maximum is returned.
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

// Clients that wait by design: an idle time says nothing about them.
bool WaitsByDesign(const ClientLine& c) {
  return c.Subscriber() || c.HasFlag('O') || c.HasFlag('S') || c.HasFlag('M') || c.HasFlag('b');
}

// Counts per raw name into counts per name component: two names that scrub to
// the same component are one entry, their counts summed.
std::vector<std::pair<std::string, std::int64_t>> RankNames(
    const std::unordered_map<std::string_view, std::int64_t>& raw) {
  std::map<std::string, std::int64_t, std::less<>> scrubbed;
  std::int64_t other = 0;
  for (const auto& [name, n] : raw) {
    if (name.empty()) {
      scrubbed[std::string(kUnnamedClients)] += n;
      continue;
    }
    // The cut comes before the scrubbing, so long names that differ only after the cut also end up
    // as one entry.
    std::string component =
        telemetry::ScrubMetricNameComponent(CutText(name, kClientNameComponentBytes));
    if (component.empty()) {
      // These connections stay in the count, which keeps the sum over by_name equal to the number
      // of listed clients.
      other += n;
    } else {
      scrubbed[std::move(component)] += n;
    }
  }
  std::vector<std::pair<std::string, std::int64_t>> ranked(scrubbed.begin(), scrubbed.end());
  const auto by_count = [](const auto& a, const auto& b) {
    // Ties go by name, so equal counts at the cut-off give the same choice of names on every read.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  if (ranked.size() > kClientNamesShown) {
    std::partial_sort(ranked.begin(), ranked.begin() + kClientNamesShown, ranked.end(), by_count);
    // With 25 names, the 20 largest are kept and the counts of the other five are added here.
    for (auto it = ranked.begin() + kClientNamesShown; it != ranked.end(); ++it)
      other += it->second;
    ranked.resize(kClientNamesShown);
  } else {
    std::sort(ranked.begin(), ranked.end(), by_count);
  }
  // Added after the ranking and even when zero, so by_name can hold one entry more than
  // kClientNamesShown.
  ranked.emplace_back(std::string(kOtherClients), other);
  return ranked;
}

BufferClient OverLimit(const ClientLine& c) {
  return {.id = c.id,
          .addr = std::string(CutText(c.addr, kClientTextBytes)),
          .name = std::string(CutText(c.name, kClientTextBytes)),
          .cmd = std::string(CutText(c.cmd, kClientTextBytes)),
          .omem = c.omem};
}

}  // namespace

ClientsSummary SummarizeClientList(std::string_view text, const ClientListOptions& options) {
  ClientsSummary s;
  std::unordered_map<std::string_view, std::int64_t> names;
  ClientListScanner scan(text);
  while (const std::optional<ClientLine> c = scan.Next()) {
    ++s.listed;
    ++names[c->name];
    // Strictly longer: with IdleAfter at 300, a client idle for 300 seconds is not counted and one
    // at 301 is.
    if (c->idle_s > options.IdleAfter.count() && !WaitsByDesign(*c)) ++s.idle;
    if (c->HasFlag('b')) ++s.blocked;
    if (c->HasFlag('S')) ++s.replicas;
    if (c->HasFlag('O')) ++s.monitors;
    if (c->Subscriber()) ++s.subscribers;
    s.omem_total = SaturatingAdd(s.omem_total, c->omem);
    s.omem_max = std::max(s.omem_max, c->omem);
    s.qbuf_total = SaturatingAdd(s.qbuf_total, c->qbuf);
    s.qbuf_max = std::max(s.qbuf_max, c->qbuf);
    if (c->omem > options.BufferLimit) s.over_limit.push_back(OverLimit(*c));
  }
  s.skipped = scan.skipped();
  s.by_name = RankNames(names);
  // Taken before the resize below: 300 clients above the limit give a count of 300 and a list of
  // 256.
  s.over_limit_count = static_cast<std::int64_t>(s.over_limit.size());
  std::sort(s.over_limit.begin(), s.over_limit.end(),
            [](const BufferClient& a, const BufferClient& b) { return a.omem > b.omem; });
  if (s.over_limit.size() > kBufferClientsKept) s.over_limit.resize(kBufferClientsKept);
  return s;
}

void AddClientSpecimens(const ClientsSummary& s, telemetry::Sample& sample) {
  const auto gauge = [&sample](std::string name, std::int64_t v) {
    sample.Add({std::move(name), static_cast<double>(v), telemetry::kGauge});
  };
  gauge("redis.status.clients_listed", s.listed);
  gauge("redis.status.clients_idle", s.idle);
  gauge("redis.status.clients_blocked", s.blocked);
  gauge("redis.status.clients_omem_total", s.omem_total);
  gauge("redis.status.clients_omem_max", s.omem_max);
  gauge("redis.status.clients_qbuf_total", s.qbuf_total);
  gauge("redis.status.clients_qbuf_max", s.qbuf_max);
  gauge("redis.status.clients_replicas", s.replicas);
  gauge("redis.status.clients_pubsub", s.subscribers);
  gauge("redis.status.clients_monitor", s.monitors);
  for (const auto& [name, n] : s.by_name) gauge("redis.status.clients_by_name." + name, n);
}

}  // namespace qm::collect
