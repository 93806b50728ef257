// "Redis Client Buffer Growing": a client whose output buffer is above the limit
// (a consumer that stopped reading, a subscriber that cannot keep up). One event
// per read that finds clients above the limit not reported within the resend
// period, naming the largest of those by name, address and its last command's name
// (never an argument: CLIENT LIST's cmd= holds the name alone); the meta lists the
// largest few. A client stays reported for the resend period, also when its buffer
// drops and grows again meanwhile, so one stuck client gives one event per period,
// not one per read. Not thread-safe: each collector run owns its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/records.h"
#include "collect/client_list_summary.h"

namespace qm::collect {

inline constexpr std::string_view kClientBufferEventType = "Redis Client Buffer Growing";

class ClientBufferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The clients an event's meta lists.
  static constexpr std::size_t kShown = 5;

  explicit ClientBufferWatch(std::chrono::nanoseconds resend) : resend_(resend) {}

  // The event for the clients of `s` above `limit`, when one of them was not
  // reported in the resend period before `now`.
  std::optional<api::Event> Next(const ClientsSummary& s, std::int64_t limit,
                                 Clock::time_point now);

 private:
  const std::chrono::nanoseconds resend_;
  // (client id, address) -> when it was last reported.
  std::map<std::pair<std::int64_t, std::string>, Clock::time_point> reported_;
};

}  // namespace qm::collect
