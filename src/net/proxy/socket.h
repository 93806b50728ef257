// A connected stream socket owned by one holder, and the blocking I/O helpers the
// proxy handshakes use.
//
// Socket closes its descriptor when it goes away; Release hands the descriptor to
// another owner (libcurl, for example) without closing it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "base/error.h"

namespace qm::net::proxy {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

// A point after which blocking I/O gives up with "i/o timeout"; the zero
// value (time_point::max()) never expires.
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline NoDeadline() { return Deadline::max(); }
inline Deadline DeadlineAfter(std::chrono::milliseconds d) {
  return d.count() > 0 ? std::chrono::steady_clock::now() + d : NoDeadline();
}

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline passes
// ("i/o timeout", ErrorKind::kTimeout).
Status WaitReady(int fd, short events, Deadline deadline);

// Writes all of `data`. Errors carry the system's text ("Broken pipe", "i/o timeout").
Status WriteAll(int fd, const void* data, std::size_t size, Deadline deadline);
// Reads exactly `size` bytes, waiting for more as they come. A peer that closes
// before the first byte gives "EOF", one that closes part-way "unexpected EOF".
Status ReadFull(int fd, void* data, std::size_t size, Deadline deadline);

}  // namespace qm::net::proxy
