// Stream: the byte stream under a Redis connection, plain or TLS.
//
// The connection, its reader and the pool see only this interface, so a TLS link
// behaves like a plain one to them: the same deadlines, the same errors ("read: i/o
// timeout" with ErrorKind::kTimeout, "use of closed network connection" with
// kClosed after Shutdown), the same latching above it.
//
//   auto s = redis::DialStream("tcp", "127.0.0.1:6379", Deadline::After(5s));
//   if (!s) return Fail(s.error());                 // "dial tcp ...: connect: ..."
//   auto tls = redis::StartTls(std::move(*s), {.ServerName = "redis.lan"}, ...);
//   redis::ConnPtr c = redis::NewConn(std::move(*tls), 5s, 5s);
//
// One thread reads and writes a stream at a time; Shutdown may come from any
// thread and makes an operation in progress fail at once. The descriptor is
// released by the destructor only, so it is never reused under a blocked thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/deadline.h"

namespace qm::redis {

class Stream {
 public:
  virtual ~Stream() = default;

  // Writes all of `data` or fails.
  virtual Status WriteAll(const char* data, std::size_t n, const platform::Deadline& deadline) = 0;
  // Reads at least one byte; 0 means the peer ended the stream.
  virtual Result<std::size_t> ReadSome(char* data, std::size_t n,
                                       const platform::Deadline& deadline) = 0;
  // Ends both directions; later operations fail with a closed-connection error.
  virtual void Shutdown() = 0;
  // Whether nothing waits to be read: no bytes on the descriptor, not even the
  // peer's end of the stream, and none held inside the stream. Never blocks.
  virtual bool Quiet() const = 0;
  // The descriptor underneath (owned by the stream), for waiting on it.
  virtual int fd() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Connects to `address` ("host:port", "[v6]:port") over "tcp", "tcp4" or "tcp6",
// or to the socket path `address` over "unix". A host name is tried on each of its
// addresses in the resolver's order until one connects; the whole dial ends at
// `deadline` ("dial tcp <address>: i/o timeout"). A path that exists but is no
// socket fails with "dial unix <path>: not a socket".
[[nodiscard]] Result<StreamPtr> DialStream(std::string_view network, std::string_view address,
                                           platform::Deadline deadline = platform::Deadline());

}  // namespace qm::redis
