// The own names of the commands in slowlog entries. An entry holds the name the
// client sent, which for a renamed command ("rename-command EVAL EVAL_<secret>")
// is a secret of the server's configuration. COMMAND INFO of the name sent answers
// with the command's own name, so entries are reported under that, or under "?"
// when the server does not tell (COMMAND refused, an older server, a name it no
// longer knows). Answers are kept: a name costs one lookup per run.
//
// Not thread-safe: the latency collector owns one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collect/latency_replies.h"
#include "redis/conn.h"

namespace qm::collect {

// The own name, upper-cased, in one element of a COMMAND INFO reply; nullopt for
// a nil (an unknown command) or an element of another shape.
std::optional<std::string> CommandInfoName(const redis::Reply& element);

class CommandNames {
 public:
  // Sets each entry's command to its own name, asking `conn` for the names not
  // known yet in one COMMAND INFO. A failed lookup leaves those entries as "?";
  // the connection fails only if the stream did.
  void Resolve(redis::Conn& conn, std::vector<SlowEntry>& entries);

 private:
  void Lookup(redis::Conn& conn, const std::vector<std::string>& sent);

  // Name sent -> own name ("" for unknown). Bounded: cleared when full.
  std::map<std::string, std::string, std::less<>> own_;
  bool warned_ = false;
};

}  // namespace qm::collect
