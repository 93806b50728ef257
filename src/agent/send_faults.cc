#include "agent/send_faults.h"

#include <string_view>
#include <variant>

#include "log/log.h"
#include "services/checkin_table.h"

namespace qm::agent {
namespace {

constexpr std::string_view kSendFaultsTask = "sendFaults";

}  // namespace

bool HighAlert::OnTick(Clock::time_point t) {
  now_ = t;
  const bool fault = now_ - lastFaultTrackerDetection_ <= faultDuration_;
  if (!fault && inFault_) log::Print("fault high-alert period ended");
  inFault_ = fault;
  return inFault_;
}

void sendFaults(Chan<api::Event>& faultsReceived, services::TickChan& ticker,
                std::chrono::nanoseconds faultDuration, std::atomic<bool>& inFault,
                std::stop_token stop) {
  HighAlert alert(faultDuration);
  // Outside a period a tick only moves the alert's clock (no period opens, the
  // published state stays false) and reports the task alive.
  IdleTicks idle(ticker, [&alert](HighAlert::Clock::time_point t) {
    if (!alert.QuietAt(t)) return false;
    (void)alert.OnTick(t);
    services::Update(kSendFaultsTask, services::kOK, "");
    return true;
  });
  // Neither queue belongs to this task, so a stop request is turned into a closed
  // queue of its own that the wait below also watches.
  Chan<std::monostate> stopped;
  std::stop_callback onStop(stop, [&stopped] { stopped.Close(); });
  for (bool open = true; open;) {
    Select(OnRecv(faultsReceived,
                  [&](std::optional<api::Event> e) {
                    if (e) {
                      alert.OnFault();
                    } else {
                      open = false;
                    }
                  }),
           OnRecv(ticker,
                  [&](std::optional<HighAlert::Clock::time_point> t) {
                    if (!t) {
                      open = false;
                      return;
                    }
                    inFault.store(alert.OnTick(*t));
                    services::Update(kSendFaultsTask, services::kOK, "");
                  }),
           OnRecv(stopped, [&](std::optional<std::monostate>) { open = false; }));
  }
}

}  // namespace qm::agent
