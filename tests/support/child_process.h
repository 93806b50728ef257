// Runs a built binary or a function in a forked child with chosen arguments and
// environment, captures its standard output and error, and waits for it with a
// time limit. For end-to-end and death tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qm::testing {

struct ChildOptions {
  // Entries "NAME=value". With clear_env the child sees only these; otherwise they
  // are added to (and override) the test's own environment.
  std::vector<std::string> env{};
  bool clear_env = false;
  std::string stdin_data{};  // written to the child's standard input, then closed
  std::string cwd{};         // working directory; empty keeps the test's
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

struct ChildResult {
  int exit_code = -1;      // status when the child exited, else -1
  int signal = 0;          // the signal that ended the child, else 0
  bool timed_out = false;  // killed with SIGKILL after the time limit
  std::string out;         // standard output
  std::string err;         // standard error

  bool Exited(int code) const { return !timed_out && signal == 0 && exit_code == code; }
};

// Runs `path` with `args` (argv[0] is `path`).
ChildResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                      const ChildOptions& opts = {});

// Forks and runs `body` in the child; the child exits with its return value
// (std::_Exit, no static destructors) unless `body` ends the process itself.
ChildResult RunFunction(const std::function<int()>& body, const ChildOptions& opts = {});

// Path of a binary built by this project ("qm-redis-metrics"), found under the
// build tree.
std::string BuiltBinary(const std::string& name);

}  // namespace qm::testing
