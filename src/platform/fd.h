// A file descriptor with one owner: sockets, pipes and files that close themselves.
//
//   platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
//   if (!fd.valid()) return Fail(SysText(errno));
//   ...                       // closed when `fd` goes out of scope
//   int raw = fd.Release();   // or handed to another owner (libcurl) unclosed
//
// Move-only. Not thread-safe: one owner uses it at a time; a descriptor another
// thread may still block on is shut down first (shutdown(2)), closed afterwards.
#pragma once

#include <utility>

namespace qm::platform {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd`; a negative value means "none".
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now (nothing when there is none); close errors are ignored,
  // as the descriptor is gone either way.
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace qm::platform
