// The plain Stream: a connected stream socket with deadlines (see redis/stream.h
// for the contract; DialStream makes one).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/deadline.h"
#include "platform/fd.h"
#include "redis/stream.h"

namespace qm::redis::internal {

using Deadline = platform::Deadline;

// The texts both streams use. "use of closed network connection" (kClosed).
Error ClosedError();
// `text` with the first letter of its last ": "-separated part lowered: the agent's
// messages say "connection refused", not "Connection refused".
std::string Lowered(std::string text);
// "<op>: <cause, lowered>" with the kind of `cause` ("read: i/o timeout").
Error OpError(const char* op, const Error& cause);

class Socket final : public Stream {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  explicit Socket(platform::Fd fd) : fd_(std::move(fd)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // DialStream's work; each address gets an even share of the time left.
  static Result<std::unique_ptr<Socket>> Connect(std::string_view network, std::string_view address,
                                                 Deadline deadline = Deadline::Never());

  Status WriteAll(const char* data, std::size_t n, const Deadline& deadline) override;
  Result<std::size_t> ReadSome(char* data, std::size_t n, const Deadline& deadline) override;
  void Shutdown() override;
  bool Quiet() const override;
  int fd() const override { return fd_.get(); }

 private:
  platform::Fd fd_;
  std::atomic<bool> shut_{false};
};

}  // namespace qm::redis::internal
