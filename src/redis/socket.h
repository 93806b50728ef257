// A connected stream socket with deadlines, for the Redis connection.
//
// Deadlines are platform::Deadline values (the default never expires); an operation
// that reaches its deadline fails with an ErrorKind::kTimeout error ("read: i/o
// timeout"). Shutdown may be called from any thread to make a read or write in
// progress on another thread fail at once; the descriptor itself is released by the
// destructor only, so it is never reused under a thread still blocked on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/deadline.h"
#include "platform/fd.h"

namespace qm::redis::internal {

using Deadline = platform::Deadline;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  explicit Socket(platform::Fd fd) : fd_(std::move(fd)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to `address` ("host:port", "[v6]:port") over "tcp", "tcp4" or "tcp6",
  // or to the socket path `address` over "unix". A host name is tried on each of its
  // addresses in the resolver's order until one connects. The whole dial ends at
  // `deadline` ("i/o timeout"); each address gets an even share of the time left.
  static Result<std::unique_ptr<Socket>> Connect(std::string_view network,
                                                 std::string_view address,
                                                 Deadline deadline = Deadline::Never());

  // Writes all of `data` or fails.
  Status WriteAll(const char* data, std::size_t n, const Deadline& deadline);
  // Reads at least one byte; 0 means the peer ended the stream.
  Result<std::size_t> ReadSome(char* data, std::size_t n, const Deadline& deadline);
  // Ends both directions; later operations fail with a closed-connection error.
  void Shutdown();

 private:
  platform::Fd fd_;
  std::atomic<bool> shut_{false};
};

}  // namespace qm::redis::internal
