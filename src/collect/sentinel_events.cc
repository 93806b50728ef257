/*
 * Compares each Sentinel read with the state kept from earlier ones and reports only changes. Next
 * takes the primaries one by one, with Primary comparing a known one and updating its record, and
 * then weighs tilt mode. Leaving tilt mode or the objectively down state gives only a log line,
 * while a regained quorum is an event.
 */
#include "collect/sentinel_events.h"

#include <fmt/format.h>

#include "base/format.h"
#include "collect/status_event.h"

namespace qm::collect {
namespace {

constexpr std::size_t kNameChars = 64;

std::string AddressOf(const SentinelPrimary& p) {
  return fmt::format("{}:{}", std::string_view(p.ip).substr(0, kNameChars), p.port);
}

}  // namespace

std::string PrimaryNameForMessage(std::string_view name) {
  return ForLog(name.substr(0, kNameChars));
}

SentinelEvents::Changes SentinelEvents::Next(const SentinelRead& read) {
  Changes out;
  std::map<std::string, Known, std::less<>> next;
  for (std::size_t i = 0; i < read.primaries.size(); ++i) {
    const SentinelPrimary& p = read.primaries[i];
    const std::optional<bool> quorum =
        i < read.quorum_reachable.size() ? read.quorum_reachable[i] : std::nullopt;
    auto it = known_.find(p.name);
    // A first sighting only sets the baseline, so a primary that is already down gives no event.
    if (it == known_.end()) {
      next[p.name] = {.address = AddressOf(p),
                      .config_epoch = p.config_epoch,
                      .o_down = p.o_down,
                      .quorum = quorum};
      continue;
    }
    Known k = it->second;
    Primary(p, quorum, k, out);
    next[p.name] = std::move(k);
  }
  known_ = std::move(next);  // primaries no longer watched are forgotten

  if (read.tilt) {
    // An empty tilt_ equals neither value, so the first reading only sets it.
    if (tilt_ == false && *read.tilt) {
      out.events.push_back(
          StatusEvent(kTiltEventType, "sentinel_tilt", "warn", "sentinel entered tilt mode"));
    } else if (tilt_ == true && !*read.tilt) {
      out.log_lines.push_back("sentinel left tilt mode");
    }
    tilt_ = read.tilt;
  }
  return out;
}

void SentinelEvents::Primary(const SentinelPrimary& p, std::optional<bool> quorum, Known& k,
                             Changes& out) const {
  const std::string name = PrimaryNameForMessage(p.name);
  const std::string address = AddressOf(p);
  const bool moved = address != k.address;
  const bool epoch_advanced = p.config_epoch > k.config_epoch;
  // Example: the epoch goes from 5 to 6 at the same address, which only sets epoch_waits. If the
  // next read shows a new address, or the same one still at epoch 6, one event is sent and the
  // wait ends.
  if (moved || (k.epoch_waits && !epoch_advanced)) {
    out.events.push_back(
        StatusEvent(kFailoverEventType, "sentinel_masters", "warn",
                    fmt::format("primary {} failover {} -> {}, epoch {}", name, ForLog(k.address),
                                ForLog(address), p.config_epoch)));
    k.address = address;
    k.epoch_waits = false;
  } else if (epoch_advanced) {
    k.epoch_waits = true;  // the address follows when the failover ends
  }
  // Kept at the highest seen: after 7, 6, 7 the last 7 is no advance.
  k.config_epoch = std::max(k.config_epoch, p.config_epoch);

  if (p.o_down && !k.o_down) {
    out.events.push_back(
        StatusEvent(kPrimaryDownEventType, "sentinel_masters", "error",
                    fmt::format("primary {} at {} objectively down", name, ForLog(address))));
  } else if (!p.o_down && k.o_down) {
    out.log_lines.push_back(fmt::format("primary {} at {} up again", name, ForLog(address)));
  }
  k.o_down = p.o_down;

  if (quorum && k.quorum && *quorum != *k.quorum) {
    out.events.push_back(
        *quorum ? StatusEvent(kQuorumRegainedEventType, "sentinel_masters", "info",
                              fmt::format("primary {} quorum {} reachable again", name, p.quorum))
                : StatusEvent(kQuorumLostEventType, "sentinel_masters", "error",
                              fmt::format("primary {} quorum {} not reachable, {} other "
                                          "sentinels known",
                                          name, p.quorum, p.other_sentinels)));
  }
  // An unanswered check keeps the last answer, so the sequence reachable, unknown, not reachable
  // still gives the lost event.
  if (quorum) k.quorum = quorum;
}

}  // namespace qm::collect
