// Blocking socket I/O with deadlines, written once for every stream user (the Redis
// connection, the proxy handshakes, the local-socket transport).
//
//   platform::Deadline d = platform::Deadline::After(std::chrono::seconds(2));
//   if (auto st = platform::WriteAll(fd.get(), req.data(), req.size(), d); !st) ...
//   char head[4];
//   if (auto st = platform::ReadFull(fd.get(), head, sizeof head, d); !st) ...
//
// The descriptors may be blocking or not: every call waits with poll(2) and then
// reads or writes without blocking. Errors carry the system's text as it comes
// ("Broken pipe"), or "i/o timeout" with ErrorKind::kTimeout when the deadline
// passes; a peer that reset or hung up is ErrorKind::kClosed. Thread safety is that
// of the descriptor: one reader and one writer may work on one socket at once.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "base/error.h"
#include "platform/deadline.h"
#include "platform/fd.h"

namespace qm::platform {

// The system's text for errno `err` ("Connection refused").
std::string SysText(int err);
// Error(SysText(err)), kClosed for a reset or broken connection.
Error SysError(int err);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); hang-up and error
// conditions count as ready, so the next read or write reports them.
[[nodiscard]] Status WaitReady(int fd, short events, Deadline deadline);

// Writes all of `data` (SIGPIPE is never raised).
[[nodiscard]] Status WriteAll(int fd, const void* data, std::size_t size, Deadline deadline);
// Reads at least one byte and at most `size`; 0 means the peer ended the stream.
[[nodiscard]] Result<std::size_t> ReadSome(int fd, void* data, std::size_t size,
                                           Deadline deadline);
// Reads exactly `size` bytes. A peer that ends the stream before the first byte
// gives "EOF", one that ends it part-way "unexpected EOF" (both kClosed).
[[nodiscard]] Status ReadFull(int fd, void* data, std::size_t size, Deadline deadline);

// Opens a stream socket for `addr` and connects it, waiting until `deadline`; the
// socket is returned in blocking mode with close-on-exec set. Errors:
// "socket: <text>", "connect: <text>", or "i/o timeout".
[[nodiscard]] Result<Fd> ConnectStream(const sockaddr* addr, socklen_t len, int protocol,
                                       Deadline deadline);

}  // namespace qm::platform
