/*
 * Tells refusals from other errors and keeps the off state that follows from one. Refused sets the
 * retry time and the reason, and Permitted clears both, so the two are set or empty together.
 * Status changes go to the check-in table at once, while ReportTask and ReportReads write the
 * current state again on request.
 */
#include "collect/command_gate.h"

#include "base/format.h"
#include "log/log.h"
#include "services/checkin_table.h"

namespace qm::collect {

bool IsRefusal(const Error& err) {
  if (!err.is(ErrorKind::kRedisReply)) return false;
  const std::string_view m = err.message();
  return m.starts_with("NOPERM") || m.starts_with("ERR unknown command") ||
         m.starts_with("ERR unknown subcommand");
}

bool CommandGate::Refused(const Error& err, Clock::time_point now) {
  if (!IsRefusal(err)) return false;
  const bool first = !retry_at_;
  // Stays set after the time has passed, until Permitted clears it. A retry that is refused again
  // therefore finds it set, moves it on and logs no second warning.
  retry_at_ = now + std::chrono::duration_cast<Clock::duration>(retry_);
  why_ = fmt::format("{} refused: {}", command_, ForLog(err.message()));
  if (first) log::Warn(why_ + ", switched off");
  services::Update(task_, Status(), why_);
  return true;
}

void CommandGate::ReportTask(std::string_view not_run) const {
  if (!why_.empty()) {
    services::Update(task_, Status(), why_);
  } else if (!not_run.empty()) {
    services::Update(task_, services::kError, not_run);
  } else {
    services::Update(task_, services::kOK, "");
  }
}

void ReportReads(std::string_view task, std::string_view not_run,
                 std::initializer_list<const CommandGate*> gates) {
  std::string why(not_run);
  std::string_view status = not_run.empty() ? services::kOK : services::kError;
  for (const CommandGate* g : gates) {
    if (g->Why().empty()) continue;
    if (!why.empty()) why += "; ";
    why += g->Why();
    // An error is kept once reached, whatever gates follow: gates of Warn then Error give Error,
    // and so do Error then Warn.
    if (status != services::kError) status = g->Status();
  }
  services::Update(task, status, why);
}

std::string_view CommandGate::Status() const {
  return need_ == ReadNeed::kOptional ? services::kWarn : services::kError;
}

void CommandGate::Permitted() {
  if (!retry_at_) return;
  retry_at_.reset();
  why_.clear();
  services::Update(task_, services::kOK, "");
  log::Print(fmt::format("{} permitted again", command_));
}

}  // namespace qm::collect
