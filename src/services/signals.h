// Ending the agent on an interrupt, reloading it on a hang-up.
//
// SIGINT and SIGTERM (what a service manager sends to stop a daemon) end the agent
// with exit status 0 after one line naming the agent, its version and the signal.
// Nothing is cleaned up: sockets, the lock file and the log are left to the kernel.
//
// SIGHUP (what `systemctl reload` sends) asks for a reload and never ends the
// agent once CatchReloadSignal has run.
#pragma once

#include <csignal>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "log/log.h"

namespace qm::services {

// The signals that end the agent.
inline constexpr int kStandardSignals[] = {SIGINT, SIGTERM};

// "SIGINT", "SIGTERM", ...; "signal <n>" for numbers without a name.
std::string SignalName(int sig);

// Runs until the process ends; start it as a task. Installs handlers for
// kStandardSignals (until then the default action applies). On the first signal it
// prints "<name> version <version> exiting on <signal>" through `logger` and ends
// the process with status 0 (std::_Exit: no destructors run while other tasks do).
//
// The handler itself only notes the signal number and wakes this task; the line
// is printed here, on an ordinary thread, so nothing unsafe runs in signal context.
//
// When `stop` is requested it puts the default actions back and returns. Only one
// call may run at a time.
void HandleStandardSignals(std::stop_token stop, log::Logger& logger, std::string_view name,
                           std::string_view version);

// Catches SIGHUP from now on: each one is noted until HandleReloadSignals takes
// it, so a hang-up during start-up waits for the reload task instead of ending
// the process. Hang-ups noted before a reload starts count as one. Call it first
// thing in main; later calls do nothing.
void CatchReloadSignal();

// Runs `reload` on this thread once for every noted SIGHUP (one noted before the
// call included) until `stop` is requested. Catches SIGHUP itself when nothing
// has yet. Only one call may run at a time.
void HandleReloadSignals(std::stop_token stop, const std::function<void()>& reload);

}  // namespace qm::services
