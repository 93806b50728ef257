// A long-running child process for end-to-end tests: a built binary started with
// chosen arguments and environment, whose standard output and error are read line
// by line as they come, so that a test can wait for a line instead of sleeping.
//
// The inherited environment is passed on without the agent's own variables (every
// name starting "QM_" or "__QM_"), so a developer's settings never leak into a
// test; Options::env adds or overrides entries.
//
// The destructor kills a child that still runs (SIGKILL) and reaps it. When the
// current test has failed by then, the child's output is printed to help the
// reader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::e2e {

using namespace std::chrono_literals;

// Generous: a scenario waits this long for what should come within a few seconds.
inline constexpr std::chrono::milliseconds kPatience = 60s;

enum class Stream { kOut, kErr };

struct ExitStatus {
  int code = -1;   // exit status when the process exited, else -1
  int signal = 0;  // the signal that ended it, else 0
};

class Process {
 public:
  struct Options {
    std::vector<std::string> env{};  // "NAME=value"
    std::string name{};              // shown with the output of a failed test
  };

  Process(const std::string& path, const std::vector<std::string>& args, Options options);
  Process(const std::string& path, const std::vector<std::string>& args)
      : Process(path, args, Options{}) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of `s` (whole lines only, without the line feed) that
  // satisfies `match`, waiting up to `timeout` for one; nullopt when none came.
  std::optional<std::string> WaitForLine(Stream s,
                                         const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds timeout = kPatience) const;
  // The first line that contains `text`.
  std::optional<std::string> WaitForText(Stream s, std::string_view text,
                                         std::chrono::milliseconds timeout = kPatience) const;
  // Waits until `count` lines contain `text`; false when fewer came in time.
  bool WaitForCount(Stream s, std::string_view text, std::size_t count,
                    std::chrono::milliseconds timeout = kPatience) const;

  // Lines read so far.
  std::vector<std::string> Lines(Stream s) const;
  std::size_t CountLines(Stream s, std::string_view text) const;

  void Signal(int sig) const;
  // Waits for the child to end; nullopt when it still runs after `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = kPatience);

 private:
  void Read(std::stop_token stop, int out_fd, int err_fd);

  std::string name_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_[2];
  std::string partial_[2];
  bool eof_ = false;
  std::jthread reader_;
};

// The path of a binary this build made (the agent, the stand-ins).
std::string Built(const std::string& name);

}  // namespace qm::e2e
