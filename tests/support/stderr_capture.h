// Captures what this process writes to standard error (the logger's destination
// until start-up switches it) while a test runs, for checking log lines in-process
// where a forked child is not wanted (threads after fork, TSan).
#pragma once

#include <string>

namespace qm::testing {

// Standard error goes into a pipe from construction until Take, which restores it
// and returns what was written. At most a pipe's buffer (64 KiB) is kept: a test
// that writes more blocks. Not thread-safe; one capture at a time.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Reads until `text` has been written (or 10 s pass); true when it was.
  bool WaitFor(const std::string& text);
  // Restores standard error and returns everything written since construction.
  std::string Take();

 private:
  int read_fd_ = -1;
  int saved_ = -1;
  std::string seen_;
};

}  // namespace qm::testing
