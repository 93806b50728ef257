// Reloading on SIGHUP (`systemctl reload`) without a restart: the log file is
// opened again at its name and the options are read again from the same sources,
// in the same precedence, as at start-up.
//
// Of the options that changed, those of the logger (log-level, log-max-size,
// log-max-backups: kRuntimeTakers in reload.cc) take effect at once; any
// other keeps its value in force, with one warning naming it, until the next
// start. A configuration file that cannot be read or parsed any more changes
// nothing (one error naming the file and the reason). The environment of a running
// process cannot change, so options from the environment keep their values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "base/error.h"

namespace qm::agent {

// What a reload would do, decided by comparing the values in force with those
// read again.
struct ReloadPlan {
  std::map<std::string, std::string> applied;  // changed, applied at once: the new text
  std::vector<std::string> pending;            // changed, waiting for the next start; in order
  Settings next;                               // every option as read again
};

class Reloader {
 public:
  // The sources and the values in force at the end of start-up (after the
  // options fetched from the service were applied).
  explicit Reloader(const OptionSet& options);

  // Reads the options again and compares; nothing changes yet.
  [[nodiscard]] Result<ReloadPlan> Plan() const;

  // The whole reload: plans, applies what changes at run time (leaving the
  // others in force), reopens the log file and then logs "reloaded" and one
  // warning per pending option; or, when the options cannot be read, reopens the
  // log file and logs the error alone.
  void Reload();

 private:
  void Apply(const ReloadPlan& plan);

  std::vector<std::string> args_;
  std::map<std::string, std::string> service_;
  std::map<std::string, std::string> values_;  // in force, secrets unmasked
  Settings settings_;                          // in force
};

}  // namespace qm::agent
