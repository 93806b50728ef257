// Least privilege for a collector's read: a server that refuses the command (an ACL
// without it: NOPERM; a renamed or disabled command: "ERR unknown command") switches
// the read off instead of failing it tick after tick. One warning names the command
// and the reply, the collector's check-in status says why, and the command is tried
// again after the retry period.
//
// A read is required (the agent's core reads: INFO, CONFIG GET) or optional (an
// extra such as LATENCY LATEST): a refused required read makes its task's status
// "Error", a refused optional one only "Warn", so an account granted just the core
// commands pages nobody.
//
//   CommandGate gate("CONFIG GET", "getVariables", options.RefusedRetry);
//   CommandGate extra("SLOWLOG GET", "getLatency", retry, ReadNeed::kOptional);
//   if (!gate.Open(now)) return;           // switched off: nothing sent
//   Result<...> r = Read(...);
//   if (!r && gate.Refused(r.error(), now)) return;   // warned, status set
//   ...
//   gate.Permitted();                       // after a read that worked
//
// Not thread-safe: each collector owns its own.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::collect {

enum class ReadNeed { kRequired, kOptional };

// Whether `err` is the server refusing a command rather than failing it.
bool IsRefusal(const Error& err);

class CommandGate {
 public:
  using Clock = std::chrono::system_clock;

  // `command` as the log and status name it ("CONFIG GET"); `task` is the check-in
  // task name; `retry` how long a refused command stays off; `need` whether the
  // agent's core reads it.
  CommandGate(std::string_view command, std::string_view task, std::chrono::nanoseconds retry,
              ReadNeed need = ReadNeed::kRequired)
      : command_(command), task_(task), retry_(retry), need_(need) {}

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
  // The task status word while off: "Error" for a required read, "Warn" for an
  // optional one.
  std::string_view Status() const;
  // Records the status of a task whose only read this is: while off, Status() with
  // the reason; else "Error" with `not_run` when that is not empty (why the last
  // due read could not run); else "OK".
  void ReportTask(std::string_view not_run) const;
  const std::string& command() const { return command_; }

 private:
  const std::string command_;
  const std::string task_;
  const std::chrono::nanoseconds retry_;
  const ReadNeed need_;
  std::optional<Clock::time_point> retry_at_;
  std::string why_;
};

// Records the status of `task` whose reads are `gates`: "Error" with `not_run` when
// that is not empty (why the last due read could not run); the worst status of the
// gates that are off, with their reasons joined by "; " after it; else "OK".
void ReportReads(std::string_view task, std::string_view not_run,
                 std::initializer_list<const CommandGate*> gates);

}  // namespace qm::collect
