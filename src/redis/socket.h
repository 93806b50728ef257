// A connected stream socket with deadlines, for the Redis connection.
//
// Deadlines are absolute points on the steady clock; an operation that reaches its
// deadline fails with an ErrorKind::kTimeout error. Shutdown may be called from any
// thread to make a read or write in progress on another thread fail at once; the
// descriptor itself is released by the destructor only, so it is never reused
// under a thread still blocked on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace qm::redis::internal {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to `address` ("host:port", "[v6]:port") over "tcp", "tcp4" or "tcp6",
  // or to the socket path `address` over "unix". No time limit of its own.
  static Result<std::unique_ptr<Socket>> Connect(std::string_view network,
                                                 std::string_view address);

  // Writes all of `data` or fails.
  Status WriteAll(const char* data, std::size_t n, const Deadline& deadline);
  // Reads at least one byte; 0 means the peer ended the stream.
  Result<std::size_t> ReadSome(char* data, std::size_t n, const Deadline& deadline);
  // Ends both directions; later operations fail with a closed-connection error.
  void Shutdown();

 private:
  Status Wait(short events, const Deadline& deadline, const char* op);

  int fd_;
  std::atomic<bool> shut_{false};
};

}  // namespace qm::redis::internal
