#include "agent/send_faults.h"

#include <variant>

#include "log/log.h"
#include "services/checkin_table.h"

namespace qm::agent {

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
                    services::Update("sendFaults", services::kOK, "");
                  }),
           OnRecv(stopped, [&](std::optional<std::monostate>) { open = false; }));
  }
}

}  // namespace qm::agent
