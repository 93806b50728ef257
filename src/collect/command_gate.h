// Least privilege for a collector's read: a server that refuses the command (an ACL
// without it: NOPERM; a renamed or disabled command: "ERR unknown command") switches
// the read off instead of failing it tick after tick. One warning names the command
// and the reply, the collector's check-in status says why, and the command is tried
// again after the retry period.
//
//   CommandGate gate("CONFIG GET", "getVariables", options.RefusedRetry);
//   if (!gate.Open(now)) return;           // switched off: nothing sent
//   Result<...> r = Read(...);
//   if (!r && gate.Refused(r.error(), now)) return;   // warned, status set
//   ...
//   gate.Permitted();                       // after a read that worked
//
// Not thread-safe: each collector owns its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::collect {

// Whether `err` is the server refusing a command rather than failing it.
bool IsRefusal(const Error& err);

class CommandGate {
 public:
  using Clock = std::chrono::system_clock;

  // `command` as the log and status name it ("CONFIG GET"); `task` is the check-in
  // task name; `retry` how long a refused command stays off.
  CommandGate(std::string_view command, std::string_view task, std::chrono::nanoseconds retry)
      : command_(command), task_(task), retry_(retry) {}

  // Whether the command may be sent at `now`: never refused, or the retry is due.
  bool Open(Clock::time_point now) const { return !retry_at_ || now >= *retry_at_; }

  // Whether `err` is a refusal. If it is, the command is off until `now` + retry: the
  // first refusal of a run logs a warning; every refusal sets the task's status.
  bool Refused(const Error& err, Clock::time_point now);

  // The command worked: a switched-off command is on again (logged once, the task's
  // status back to OK).
  void Permitted();

  // While off, the status the collector's check-in task keeps
  // ("CONFIG GET refused: NOPERM ..."); empty while on.
  const std::string& Why() const { return why_; }

 private:
  const std::string command_;
  const std::string task_;
  const std::chrono::nanoseconds retry_;
  std::optional<Clock::time_point> retry_at_;
  std::string why_;
};

}  // namespace qm::collect
