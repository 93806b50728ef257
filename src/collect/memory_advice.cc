#include "collect/memory_advice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "collect/status_event.h"

namespace qm::collect {
namespace {

using Fig = MemoryFigure;

// The doctor's limits.
constexpr double kEmptyBelowBytes = 5.0 * 1024 * 1024;
constexpr double kOverheadBytes = 10.0 * 1024 * 1024;  // with every ratio rule
constexpr double kFragmentationRatio = 1.4;
constexpr double kOverheadRatio = 1.1;  // allocator fragmentation, allocator and process RSS
constexpr double kPeakRatio = 1.5;
constexpr double kClientBytesEach = 200.0 * 1024;
constexpr double kReplicaBufferBytes = 10.0 * 1024 * 1024;

// One ratio rule: a ratio and the bytes it stands for, both above their limits.
struct RatioRule {
  Fig ratio;
  Fig bytes;
  double limit;
  std::string_view what;  // for the message
};
constexpr RatioRule kFragmentationRules[] = {
    {Fig::kFragRatio, Fig::kFragBytes, kFragmentationRatio, "fragmentation"},
    {Fig::kAllocatorFragRatio, Fig::kAllocatorFragBytes, kOverheadRatio, "allocator fragmentation"},
    {Fig::kAllocatorRssRatio, Fig::kAllocatorRssBytes, kOverheadRatio, "allocator rss overhead"},
    {Fig::kRssOverheadRatio, Fig::kRssOverheadBytes, kOverheadRatio, "process rss overhead"},
};

bool RuleHolds(const ServerState& s, const RatioRule& rule) {
  const std::optional<double> ratio = s.Memory(rule.ratio);
  const std::optional<double> bytes = s.Memory(rule.bytes);
  return ratio && bytes && *ratio > rule.limit && *bytes > kOverheadBytes;
}

// `bytes` for a message: "12.5 MiB" or "310.2 KiB".
std::string BytesText(double bytes) {
  constexpr double kMiB = 1024.0 * 1024;
  return bytes >= kMiB ? fmt::format("{:.1f} MiB", bytes / kMiB)
                       : fmt::format("{:.1f} KiB", bytes / 1024);
}

// "1 replica", "2 replicas".
std::string NounCount(double n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// The average over `n` as the doctor takes it: an integer division.
double DoctorAverage(double total, double n) { return std::floor(total / n); }

// Redis 7 keeps one replication buffer for all replicas: the doctor weighs what
// it holds beyond the backlog as a whole. Earlier servers gave each replica its
// own buffer, weighed on average.
double WeighedReplicaBytes(const ServerState& s, double replicas) {
  const double total = *s.Memory(Fig::kClientsReplicas);
  const std::optional<RedisVersion> v = s.Version();
  return v && v->major < 7 ? DoctorAverage(total, replicas) : total;
}

std::string FragmentationMessage(const ServerState& s) {
  std::string out;
  for (const RatioRule& rule : kFragmentationRules) {
    if (!RuleHolds(s, rule)) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {:.2f} ({})", rule.what, *s.Memory(rule.ratio),
                       BytesText(*s.Memory(rule.bytes)));
  }
  return out + fmt::format(", used memory {}", BytesText(*s.Memory(Fig::kUsed)));
}

}  // namespace

std::optional<MemoryVerdicts> WeighMemory(const ServerState& s) {
  const std::optional<double> used = s.Memory(Fig::kUsed);
  if (!used) return std::nullopt;
  MemoryVerdicts v;
  if (*used < kEmptyBelowBytes) return v;
  for (const RatioRule& rule : kFragmentationRules) v.fragmentation |= RuleHolds(s, rule);
  // In single precision, as the doctor divides; a figure past its range (no server
  // sends one) is held at the largest float first.
  if (const std::optional<double> peak = s.Memory(Fig::kPeak)) {
    const auto single = [](double x) {
      return static_cast<float>(std::clamp(x, 0.0, double{std::numeric_limits<float>::max()}));
    };
    v.peak = single(*peak) / single(*used) > kPeakRatio;
  }
  const std::optional<double> clients = s.Memory(Fig::kClients);
  const std::optional<double> clients_bytes = s.Memory(Fig::kClientsNormal);
  if (clients && clients_bytes && *clients > 0) {
    v.clients = DoctorAverage(*clients_bytes, *clients) > kClientBytesEach;
  }
  const double replicas = static_cast<double>(s.connected_replicas.value_or(0));
  if (replicas > 0 && s.Memory(Fig::kClientsReplicas)) {
    v.replicas = WeighedReplicaBytes(s, replicas) > kReplicaBufferBytes;
  }
  return v;
}

MemoryAdvice::Changes MemoryAdvice::Next(const ServerState& s) {
  Changes out;
  const std::optional<MemoryVerdicts> now = WeighMemory(s);
  if (!now) return out;
  if (now->fragmentation && !on_.fragmentation) {
    out.events.push_back(StatusEvent(kFragmentationEventType, "mem_fragmentation_ratio", "warn",
                                     FragmentationMessage(s)));
  }
  if (now->peak && !on_.peak) {
    const double peak = *s.Memory(Fig::kPeak);
    const double used = *s.Memory(Fig::kUsed);
    out.events.push_back(StatusEvent(kMemoryPeakEventType, "used_memory_peak", "warn",
                                     fmt::format("peak {} is {:.2f} times used memory {}",
                                                 BytesText(peak), peak / used, BytesText(used))));
  }
  if (now->clients && !on_.clients) {
    const double bytes = *s.Memory(Fig::kClientsNormal);
    const double clients = *s.Memory(Fig::kClients);
    out.events.push_back(StatusEvent(kClientMemoryEventType, "mem_clients_normal", "warn",
                                     fmt::format("clients hold {} each on average ({}, {} in all)",
                                                 BytesText(DoctorAverage(bytes, clients)),
                                                 NounCount(clients, "client"), BytesText(bytes))));
  }
  if (now->replicas && !on_.replicas) {
    const double replicas = static_cast<double>(*s.connected_replicas);
    out.events.push_back(StatusEvent(
        kReplicationBufferEventType, "mem_clients_slaves", "warn",
        fmt::format("replication buffers for replicas {} ({})",
                    BytesText(*s.Memory(Fig::kClientsReplicas)), NounCount(replicas, "replica"))));
  }
  on_ = *now;
  return out;
}

}  // namespace qm::collect
