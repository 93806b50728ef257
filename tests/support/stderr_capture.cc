/*
 * Redirects descriptor 2 into a pipe and gathers what is read from it in seen_, so text consumed
 * by a wait still appears in the final result.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/fd_read.h"

namespace qm::testing {

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  saved_ = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
}

StderrCapture::~StderrCapture() { (void)Take(); }

bool StderrCapture::WaitFor(const std::string& text) {
  if (read_fd_ < 0) return false;
  if (seen_.find(text) != std::string::npos) return true;
  seen_ += ReadUntil(read_fd_, [&](const std::string& more) {
    return (seen_ + more).find(text) != std::string::npos;
  });
  return seen_.find(text) != std::string::npos;
}

std::string StderrCapture::Take() {
  if (saved_ < 0) return seen_;
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
  // Restoring descriptor 2 above closed this process's last write end, so the pipe can reach end
  // of file here.
  seen_ += ReadAll(read_fd_);
  ::close(read_fd_);
  read_fd_ = -1;
  return seen_;
}

}  // namespace qm::testing
