/*
 * Turns a summary of clients with oversized output buffers into at most one warning event per
 * call. Next remembers which clients it has seen above the limit and picks the first new one;
 * BufferEvent then builds the message around that client and the meta from the head of the whole
 * list.
 */
#include "collect/client_buffer_events.h"

#include <fmt/format.h>

#include <vector>

#include "api/json_rules.h"
#include "base/format.h"
#include "collect/status_event.h"

namespace qm::collect {
namespace {

using api::Json;

// "80.0 MiB", "512 KiB", "100 B".
std::string Bytes(std::int64_t n) {
  if (n >= std::int64_t{1} << 20)
    return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1 << 20));
  // KiB are cut to whole numbers: 2047 gives "1 KiB".
  if (n >= 1024) return fmt::format("{} KiB", n / 1024);
  return fmt::format("{} B", n);
}

// "worker-1 at 127.0.0.1:50312", "unnamed client at 127.0.0.1:50312".
std::string Who(const BufferClient& c) {
  const std::string name = c.name.empty() ? "unnamed client" : ForLog(c.name);
  return fmt::format("{} at {}", name, ForLog(c.addr));
}

// Names `top`, the largest client not reported yet.
api::Event BufferEvent(const ClientsSummary& s, const BufferClient& top, std::int64_t limit) {
  std::string message = fmt::format("client {} output buffer {} above {}, last command {}",
                                    Who(top), Bytes(top.omem), Bytes(limit), ForLog(top.cmd));
  // The count includes clients reported earlier, so 3 above the limit reads "2 more clients above"
  // even if only one is new.
  if (s.over_limit_count > 1) {
    message += fmt::format(", {} more clients above", s.over_limit_count - 1);
  }
  Json clients = Json::array();
  // Lists the head of over_limit whether reported before or not, so `top` itself can be missing
  // from it.
  for (std::size_t i = 0; i < s.over_limit.size() && i < ClientBufferWatch::kShown; ++i) {
    const BufferClient& c = s.over_limit[i];
    clients.push_back({{"name", c.name}, {"addr", c.addr}, {"cmd", c.cmd}, {"omem", c.omem}});
  }
  api::Event e =
      StatusEvent(kClientBufferEventType, "clients_omem_max", "warn", std::move(message));
  // Server text may not be UTF-8: such bytes are replaced rather than thrown at.
  e.Meta =
      Json{{"limit", limit}, {"count", s.over_limit_count}, {"clients", std::move(clients)}}.dump(
          -1, ' ', false, Json::error_handler_t::replace);
  return e;
}

}  // namespace

std::optional<api::Event> ClientBufferWatch::Next(const ClientsSummary& s, std::int64_t limit,
                                                  Clock::time_point now) {
  // Dropping expired entries first lets a client still above the limit be reported again in this
  // same call, and keeps the map from growing without end.
  std::erase_if(reported_, [&](const auto& r) { return now - r.second >= resend_; });
  const BufferClient* top = nullptr;  // over_limit is largest first
  for (const BufferClient& c : s.over_limit) {
    // An existing entry keeps its old time, so the period runs from the report: with 60 s, a
    // client recorded at 0 s is silent at 59 s and new again at 60 s. The loop goes on after `top`
    // is found, so the other new clients are recorded as well.
    const bool added = reported_.try_emplace({c.id, c.addr}, now).second;
    if (added && top == nullptr) top = &c;
  }
  if (top == nullptr) return std::nullopt;
  return BufferEvent(s, *top, limit);
}

}  // namespace qm::collect
