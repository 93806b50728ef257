#include "agent/reload.h"

#include "agent/log_limits.h"
#include "log/log.h"

namespace qm::agent {
namespace {

// The options a reload applies at once, all of them the logger's, and how each
// passes from the values read again into those in force.
struct RuntimeOption {
  std::string_view name;
  void (*take)(Settings& inForce, const Settings& next);
};

constexpr RuntimeOption kRuntimeTakers[] = {
    {"log-level", [](Settings& s, const Settings& n) { s.LogLevel = n.LogLevel; }},
    {"log-max-size", [](Settings& s, const Settings& n) { s.LogMaxSize = n.LogMaxSize; }},
    {"log-max-backups", [](Settings& s, const Settings& n) { s.LogMaxBackups = n.LogMaxBackups; }},
};

const RuntimeOption* RuntimeOptionNamed(std::string_view name) {
  for (const RuntimeOption& o : kRuntimeTakers) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

Reloader::Reloader(const OptionSet& options)
    : args_(options.Args()),
      service_(options.ServiceOptions()),
      values_(options.Values()),
      settings_(options.Current()) {}

Result<ReloadPlan> Reloader::Plan() const {
  OptionSet fresh;
  if (auto st = ReadOptionsAgain(fresh, args_, service_); !st) return Fail(st.error());
  ReloadPlan plan;
  plan.next = fresh.Current();
  // Both sides come from the same registrations: the same names, and the same text
  // for the same value.
  for (const auto& [name, value] : fresh.Values()) {
    const auto was = values_.find(name);
    if (was != values_.end() && was->second == value) continue;
    if (RuntimeOptionNamed(name)) {
      plan.applied[name] = value;
    } else {
      plan.pending.push_back(name);
    }
  }
  return plan;
}

void Reloader::Apply(const ReloadPlan& plan) {
  for (const auto& [name, value] : plan.applied) {
    RuntimeOptionNamed(name)->take(settings_, plan.next);
    values_[name] = value;
  }
  log::SetLevel(settings_.LogLevel);
}

void Reloader::Reload() {
  auto plan = Plan();
  if (plan) Apply(*plan);
  // Reopened before the lines below, so that they go to the new file.
  if (auto st = log::ReopenLogfile(LogfileLimits(settings_)); !st) {
    log::Write(log::kError, "reopening the log failed: " + st.error().message());
  }
  if (!plan) {
    log::Write(log::kError, "reload failed, options unchanged: " + plan.error().message());
    return;
  }
  log::Print("reloaded");
  for (const std::string& name : plan->pending) {
    log::Warn("option {} changed; it takes effect at the next start", name);
  }
}

}  // namespace qm::agent
