/*
 * Keeps a shared flag raised for a while after a reported fault. Run waits on two queues and feeds
 * both into one HighAlert: a fault only stamps the alert with the last tick's time, and the next
 * tick works out the state and publishes it. Ticks that would change nothing are finished in the
 * IdleTicks callback.
 */
#include "afd/send_faults.h"

#include <string_view>

#include "log/log.h"
#include "services/checkin_table.h"

namespace qm::afd {
namespace {

constexpr std::string_view kSendFaultsTask = "sendFaults";

}  // namespace

bool HighAlert::OnTick(Clock::time_point t) {
  now_ = t;
  // Inclusive, matching QuietAt's strict test: with 15 s, a fault stamped at second 100 keeps the
  // alert on at 115 and off at 116.
  const bool fault = now_ - lastFaultTrackerDetection_ <= faultDuration_;
  if (!fault && inFault_) log::Print("fault high-alert period ended");
  inFault_ = fault;
  return inFault_;
}

void SendFaults::Run(std::stop_token stop) {
  // Outside a period a tick only moves the alert's clock (no period opens, the
  // published state stays false) and reports the task alive.
  IdleTicks idle(ticks_, [this](HighAlert::Clock::time_point t) {
    // False leaves the tick to Select below, the one place that stores the flag.
    if (!alert_.QuietAt(t)) return false;
    (void)alert_.OnTick(t);
    services::Update(kSendFaultsTask, services::kOK, "");
    return true;
  });
  for (bool open = true; open;) {
    const int fired = Select(stop,
                             OnRecv(faultsReceived_,
                                    [&](std::optional<api::Event> e) {
                                      if (e) {
                                        alert_.OnFault();
                                      } else {
                                        open = false;
                                      }
                                    }),
                             OnRecv(ticks_, [&](std::optional<HighAlert::Clock::time_point> t) {
                               if (!t) {
                                 open = false;
                                 return;
                               }
                               inFault_.store(alert_.OnTick(*t));
                               services::Update(kSendFaultsTask, services::kOK, "");
                             }));
    if (fired < 0) return;
  }
}

}  // namespace qm::afd
