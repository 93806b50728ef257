// Package afd (adaptive fault detection): the longest single command between two
// polls, from the server's per-command counters (INFO commandstats).
//
// For each command the server counts its calls and the microseconds spent in
// them. Between two polls, a command's added time over its added calls is the
// mean time of those calls, and the longest of them took at least that long: a
// mean of 2 s says the server's one thread was held by one call for 2 s or more
// (DEBUG SLEEP, a long script, KEYS on a large keyspace). A heavier command mix
// does not move it: many short calls keep every mean short.
//
// Not locked: one task owns it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace qm::afd {

class LongestCall {
 public:
  // One poll's counters, given one command at a time between Begin and End.
  void Begin();
  void Add(std::string_view command, double calls, double micros);
  // The longest mean time per call, in seconds, among the commands that ran since
  // the previous poll; 0 when none ran; NaN on the first poll (nothing to compare
  // with). A command whose counters went back (a statistics reset) is skipped.
  double End();

 private:
  struct Counts {
    double calls = 0;
    double micros = 0;
    bool seen = false;  // reported in the poll under way
  };
  std::map<std::string, Counts, std::less<>> counts_;
  bool primed_ = false;
  double longest_ = 0;
};

}  // namespace qm::afd
