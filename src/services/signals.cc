#include "services/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/format.h"

namespace qm::services {
namespace {

// The self-pipe between the signal handler and HandleStandardSignals. Created
// once and never closed, so a late signal can never write into a reused
// descriptor. The write end never blocks: a full pipe already holds a signal.
int pipe_fds[2] = {-1, -1};
std::once_flag pipe_once;

// Byte 0 in the pipe means "stop requested", not a signal.
constexpr unsigned char kStopByte = 0;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(pipe_fds[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStandardSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

std::string SignalName(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return Sprintf("signal %d", sig);
}

void HandleStandardSignals(std::stop_token stop, log::Logger& logger, std::string_view name,
                           std::string_view version) {
  std::call_once(pipe_once, [] {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  });
  // The handler runs on whichever thread the kernel picks among those not blocking
  // the signal; this one never blocks them, so there is always such a thread even
  // when the others were started with the signals blocked.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStandardSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  SetDisposition(OnSignal);
  std::stop_callback on_stop(stop, [] {
    unsigned char b = kStopByte;
    ssize_t ignored = ::write(pipe_fds[1], &b, 1);
    (void)ignored;
  });
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(pipe_fds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStopByte) break;
    logger.Print(Sprintf("%s version %s exiting on %s", name, version, SignalName(b)));
    std::_Exit(0);
  }
  SetDisposition(SIG_DFL);
}

}  // namespace qm::services
