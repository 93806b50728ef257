#include "collect/server_events.h"

#include "base/format.h"
#include "collect/status_event.h"

namespace qm::collect {
namespace {

// "host:port" of a replica's primary, "?" for what the report did not say.
std::string Primary(const ServerState& s) {
  return fmt::format("{}:{}", s.master_host.empty() ? "?" : ForLog(s.master_host),
                     s.master_port ? std::to_string(*s.master_port) : "?");
}

}  // namespace

ServerEvents::Changes ServerEvents::Next(const ServerState& state, Clock::time_point now) {
  Changes out;
  if (state.run_id.empty() && !state.uptime_in_seconds) return out;  // nothing read
  if (last_) {
    Restart(state, out);
    Role(state, out);
    Link(state, now, out);
    Persistence(state, out);
    Evictions(state, out);
  }
  last_ = state;
  return out;
}

// A server restarted inside an outage may report a higher uptime than the last one
// read before it; its run_id still changed.
void ServerEvents::Restart(const ServerState& cur, Changes& out) const {
  const std::int64_t before = last_->uptime_in_seconds.value_or(0);
  const std::int64_t after = cur.uptime_in_seconds.value_or(0);
  const bool went_back = cur.uptime_in_seconds && last_->uptime_in_seconds && after < before;
  const bool new_run = !cur.run_id.empty() && !last_->run_id.empty() && cur.run_id != last_->run_id;
  if (!went_back && !new_run) return;
  std::string message = fmt::format("uptime {} -> {}", before, after);
  if (!went_back) message += ", new run_id";
  out.events.push_back(
      StatusEvent(kRestartEventType, "uptime_in_seconds", "warn", std::move(message)));
}

void ServerEvents::Role(const ServerState& cur, Changes& out) const {
  if (cur.role.empty() || last_->role.empty() || cur.role == last_->role) return;
  std::string message = fmt::format("role {} -> {}", ForLog(last_->role), ForLog(cur.role));
  if (cur.role == "slave") message += ", primary " + Primary(cur);
  out.events.push_back(
      StatusEvent(kRoleChangeEventType, "role_master", "warn", std::move(message)));
}

// One Link Down per outage of the link, and one Link Up after it. A role change
// that drops the link status (REPLICAOF NO ONE) ends the outage without an event.
void ServerEvents::Link(const ServerState& cur, Clock::time_point now, Changes& out) {
  if (!cur.master_link_up) {
    link_down_at_.reset();
    return;
  }
  if (!*cur.master_link_up) {
    if (link_down_at_ || last_->master_link_up != true) return;
    link_down_at_ = now;
    out.events.push_back(StatusEvent(kLinkDownEventType, "master_link_status", "error",
                                     "link to primary " + Primary(cur) + " down"));
    return;
  }
  if (!link_down_at_) return;
  const auto down = std::chrono::duration_cast<std::chrono::seconds>(now - *link_down_at_);
  link_down_at_.reset();
  out.events.push_back(StatusEvent(kLinkUpEventType, "master_link_status", "info",
                                   fmt::format("link to primary {} up after {}s", Primary(cur),
                                               static_cast<std::int64_t>(down.count()))));
}

void ServerEvents::Persistence(const ServerState& cur, Changes& out) const {
  struct Status {
    std::string_view field;
    std::optional<bool> ServerState::*member;
  };
  static constexpr Status kStatuses[] = {
      {"rdb_last_bgsave_status", &ServerState::rdb_last_bgsave_ok},
      {"aof_last_write_status", &ServerState::aof_last_write_ok},
      {"aof_last_bgrewrite_status", &ServerState::aof_last_bgrewrite_ok},
  };
  for (const Status& s : kStatuses) {
    const std::optional<bool>& before = (*last_).*s.member;
    const std::optional<bool>& after = cur.*s.member;
    if (!before || !after || *before == *after) continue;
    if (*after) {
      out.log_lines.push_back(fmt::format("{} ok again", s.field));
    } else {
      out.events.push_back(StatusEvent(kPersistenceEventType, s.field, "error",
                                       fmt::format("{} ok -> err", s.field)));
    }
  }
}

// Evictions that go on read after read give one event when they start; the event
// reporter throttles the type to one per resend period.
void ServerEvents::Evictions(const ServerState& cur, Changes& out) {
  const bool rising =
      cur.evicted_keys && last_->evicted_keys && *cur.evicted_keys > *last_->evicted_keys;
  if (rising && !evicting_) {
    out.events.push_back(
        StatusEvent(kEvictionsEventType, "evicted_keys", "warn",
                    fmt::format("evicted_keys {} -> {}", *last_->evicted_keys, *cur.evicted_keys)));
  }
  evicting_ = rising;
}

}  // namespace qm::collect
