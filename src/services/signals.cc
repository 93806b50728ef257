#include "services/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "platform/wake_fd.h"

namespace qm::services {
namespace {

// The wake-up between the signal handler and HandleStandardSignals: the handler
// notes the signal and wakes the task. Global because a signal handler can reach
// nothing else; made once and never closed, so a late signal can never write into
// a reused descriptor.
std::atomic<int> pending_signal{0};
platform::WakeFd* signal_wake = nullptr;
std::once_flag wake_once;

void OnSignal(int sig) {
  int none = 0;
  pending_signal.compare_exchange_strong(none, sig);  // the first signal wins
  signal_wake->Wake();
}

// SIGHUP's wake-up: pending from the signal until the reload task takes it, so a
// hang-up before that task runs is kept, not lost. Never closed, as above.
platform::WakeFd* reload_wake = nullptr;
std::once_flag reload_once;

void OnHangUp(int) { reload_wake->Wake(); }

void SetDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStandardSignals) ::sigaction(sig, &sa, nullptr);
}

void UnblockSignal(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

std::string SignalName(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return fmt::format("signal {}", sig);
}

void HandleStandardSignals(std::stop_token stop, log::Logger& logger, std::string_view name,
                           std::string_view version) {
  std::call_once(wake_once, [] {
    signal_wake = new platform::WakeFd();  // never freed: see above
    if (!signal_wake->valid()) std::abort();
  });
  // The handler runs on whichever thread the kernel picks among those not blocking
  // the signal; this one never blocks them, so there is always such a thread even
  // when the others were started with the signals blocked.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStandardSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  SetDisposition(OnSignal);
  std::stop_callback on_stop(stop, [] { signal_wake->Wake(); });
  for (;;) {
    if (const int sig = pending_signal.load(); sig != 0) {
      logger.Print(fmt::format("{} version {} exiting on {}", name, version, SignalName(sig)));
      std::_Exit(0);
    }
    if (stop.stop_requested() || !signal_wake->Wait()) break;
  }
  SetDisposition(SIG_DFL);
}

void CatchReloadSignal() {
  std::call_once(reload_once, [] {
    reload_wake = new platform::WakeFd();  // never freed: see above
    if (!reload_wake->valid()) std::abort();
    struct sigaction sa {};
    sa.sa_handler = OnHangUp;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
  });
}

void HandleReloadSignals(std::stop_token stop, const std::function<void()>& reload) {
  CatchReloadSignal();
  // As for the standard signals: some thread must take SIGHUP, whatever the
  // others block.
  UnblockSignal(SIGHUP);
  // A wake-up of its own for the stop, so that stopping leaves no reload pending.
  const platform::WakeFd stopped;
  if (!stopped.valid()) std::abort();
  std::stop_callback on_stop(stop, [&stopped] { stopped.Wake(); });
  while (!stop.stop_requested()) {
    auto hangUp = stopped.WaitReadable(reload_wake->get());
    if (!hangUp || !*hangUp || stop.stop_requested()) break;
    if (reload_wake->Drain()) reload();
  }
}

}  // namespace qm::services
