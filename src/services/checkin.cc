/*
 * Sends the agent's check-ins and its start-up event. The identity is fixed at construction, and
 * Send copies it, adds the task table and the current time, and posts the result. The loop decides
 * from tick times when to send next. A failed check-in is only logged, so the loop carries on with
 * its schedule.
 */
#include "services/checkin.h"

#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>

#include "base/format.h"
#include "log/log.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::services {
namespace {

// "v2 abc1" has its last blank at 2 and gives "abc1"; a trailing blank gives "".
std::string ShaOf(std::string_view buildInfo) {
  auto blank = buildInfo.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) return "";
  return std::string(buildInfo.substr(blank + 1));
}

// The text takes 29 characters and a terminator, so it fits buf.
std::string UtcText(telemetry::Ts t) {
  std::time_t secs = static_cast<std::time_t>(static_cast<uint32_t>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// Called once per sender, so Started stays the same in every check-in; Tasks and Ts are left to
// Send.
api::AgentStatus Identity(std::string_view version, std::string_view buildInfo) {
  api::AgentStatus data;
  data.Pid = static_cast<int64_t>(::getpid());
  data.Version = std::string(version);
  data.Started = telemetry::Now();
  data.Sha = ShaOf(buildInfo);
  return data;
}

}  // namespace

CheckinSender::CheckinSender(api::Client& client, std::string_view name, std::string_view version,
                             std::string_view buildInfo)
    : client_(client), name_(name), identity_(Identity(version, buildInfo)) {}

void CheckinSender::Send(uint64_t hostId) const {
  api::AgentStatus data = identity_;
  {
    // The block ends before the request, so tasks calling Update never wait for the network.
    std::lock_guard lock(internal::Mux());
    data.Tasks = internal::TasksLocked();  // an empty list, never an absent one
  }
  // The record's time is that of this check-in.
  data.Ts = telemetry::Now();
  api::Outcome reply = client_.Agents.CheckIn(hostId, name_, data);
  if (reply.error) {
    log::Warn("checkin failed: {}", ForLog(reply.error->message()));
  } else if (reply.response && reply.response->StatusCode != 200) {
    log::Info("checkin failed with http status {} {}", reply.response->StatusCode,
              ForLog(reply.response->Status));
  } else {
    log::Print("checkin OK");
  }
}

namespace internal {

void SendLoop(std::stop_token stop, uint64_t hostId, TickChan& tick,
              const std::function<void(uint64_t hostId, telemetry::Ts now)>& send) {
  telemetry::Ts nextCheckpoint = 0;
  const auto entropy = static_cast<uint32_t>(hostId);
  // Zero means nothing sent yet, so the first tick passes. The capture is by reference so that
  // idle sees each new checkpoint.
  const auto early = [&nextCheckpoint](TickChan::Time t) {
    return nextCheckpoint != 0 && telemetry::FromTime(t) < nextCheckpoint;
  };
  IdleTicks idle(tick, early);
  while (auto t = tick.Recv(stop)) {
    if (early(*t)) continue;
    const telemetry::Ts now = telemetry::FromTime(*t);
    send(hostId, now);
    // With now 125 and a host second of 17, the minute starts at 180 and the next send is due at
    // 197; that one leads to 257.
    nextCheckpoint = now.Ceil(60).RandomlyWithin(60, entropy);
    log::Debug("\tCheckin done! Go again at {}", UtcText(nextCheckpoint));
  }
}

}  // namespace internal

void CheckinSender::SendLoop(std::stop_token stop, uint64_t hostId, TickChan& tick) const {
  internal::SendLoop(stop, hostId, tick, [this](uint64_t host, telemetry::Ts) { Send(host); });
}

Status SendStartupEvent(api::Client& client, uint64_t hostId, std::string_view name,
                        std::string_view version) {
  api::Event event;
  event.Start = telemetry::Now();
  event.UUID = telemetry::Rand();
  event.Host = hostId;
  event.Type = "Agent Startup";
  event.Level = "info";
  event.Message = fmt::format("{} starting version {}", name, version);
  api::Outcome reply = client.Events.Create(event);
  // The error's text is left to the caller, who gets it back.
  if (reply.error) {
    log::Print("could not send agent startup event to API");
    return Fail(*reply.error);
  }
  log::Print("sent agent startup event to API");
  return Ok();
}

}  // namespace qm::services
