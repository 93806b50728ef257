/*
 * Connects Unix and TCP sockets and gives their reads and writes deadlines and uniform error
 * texts. DialStream passes its arguments to Connect, which wraps the first descriptor that
 * connects in a Socket. The platform calls do the I/O; around them, the atomic shut_ flag tells a
 * local Shutdown, possibly from another thread, from a network failure or the peer's end. Nothing
 * clears the flag, so a socket once shut down stays unusable.
 */
#include "redis/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "base/format.h"
#include "platform/address.h"
#include "platform/io.h"

namespace qm::redis {
namespace internal {

Error ClosedError() { return Error("use of closed network connection", ErrorKind::kClosed); }

std::string Lowered(std::string text) {
  const auto colon = text.rfind(": ");
  // "connect: Connection refused" becomes "connect: connection refused". Without a separator the
  // first letter of the text is lowered; a text that is empty or ends in ": " has no letter there
  // and comes back unchanged.
  const std::size_t at = colon == std::string::npos ? 0 : colon + 2;
  if (at < text.size()) {
    text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
  }
  return text;
}

Error OpError(const char* op, const Error& cause) {
  return Error(fmt::format("{}: {}", op, Lowered(cause.message())), cause.kind());
}

void Socket::Shutdown() {
  // Set before the system call, so that a thread woken by it already sees the flag and reports the
  // closed error, not the raw failure.
  shut_.store(true);
  ::shutdown(fd_.get(), SHUT_RDWR);
}

Status Socket::WriteAll(const char* data, std::size_t n, const Deadline& deadline) {
  if (shut_.load()) return Fail(ClosedError());
  if (auto st = platform::WriteAll(fd_.get(), data, n, deadline); !st) {
    if (shut_.load()) return Fail(ClosedError());
    return Fail(OpError("write", st.error()));
  }
  return Ok();
}

Result<std::size_t> Socket::ReadSome(char* data, std::size_t n, const Deadline& deadline) {
  if (shut_.load()) return Fail(ClosedError());
  auto got = platform::ReadSome(fd_.get(), data, n, deadline);
  if (!got) {
    if (shut_.load()) return Fail(ClosedError());
    return Fail(OpError("read", got.error()));
  }
  // A local shutdown also ends a waiting read with 0 bytes; without this check it would pass for
  // the peer's end of the stream.
  if (*got == 0 && shut_.load()) return Fail(ClosedError());
  return *got;
}

bool Socket::Quiet() const {
  if (shut_.load()) return false;
  char byte = 0;
  // A peek reads nothing away: 0 is the peer's end of the stream, 1 a byte nobody
  // asked for; only "would block" is quiet.
  const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Result<std::unique_ptr<Socket>> Socket::Connect(std::string_view network,
                                                std::string_view address, Deadline deadline) {
  const std::string addr(address);
  if (network == "unix") {
    auto sun = platform::MakeUnixAddr(addr);
    if (!sun) return Fail(fmt::format("dial unix {}: {}", addr, sun.error().message()));
    auto fd = platform::ConnectStream(sun->get(), sun->len, 0, deadline);
    if (!fd) {
      // A regular file or a directory at the path only says "connection refused";
      // name the actual fault.
      struct stat st {};
      if (::stat(addr.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        return Fail(fmt::format("dial unix {}: not a socket", addr));
      }
      return Fail(fmt::format("dial unix {}: {}", addr, Lowered(fd.error().message())),
                  fd.error().kind());
    }
    return std::make_unique<Socket>(std::move(*fd));
  }

  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Fail(fmt::format("dial {} {}: unknown network {}", network, addr, network));
  }
  auto hp = platform::SplitHostPort(addr, platform::Ipv6Brackets::kOptional);
  if (!hp) {
    // The splitter's reason after its "address <addr>: " prefix.
    const std::string& why = hp.error().message();
    return Fail(fmt::format("dial {} {}: {}", network, addr, why.substr(why.rfind(": ") + 2)));
  }
  auto addrs = platform::Resolve(hp->host, hp->port, {.family = family, .socktype = SOCK_STREAM});
  if (!addrs) {
    return Fail(
        fmt::format("dial {} {}: lookup {}: {}", network, addr, hp->host, addrs.error().message()));
  }
  std::size_t left = 0;
  for (auto it = addrs->begin(); it != addrs->end(); ++it) ++left;
  // Reported only if the address list is empty; otherwise the last failed attempt replaces it,
  // text and kind.
  Error last("connect: connection refused");
  for (const addrinfo& ai : *addrs) {
    // An even share of the time left, so one address that never answers does not
    // starve the next.
    Deadline share = deadline;
    if (!deadline.never()) {
      const auto now = Deadline::Clock::now();
      // With 9 s left and three addresses, the first gets 3 s. If it is refused at once, the
      // second gets about 4.5 s, half of what remains. The count still includes the current
      // address here, so it is at least 1, and the last address gets all the time left.
      share = now + (deadline.at() - now) / static_cast<long>(left);
    }
    --left;
    auto fd = platform::ConnectStream(ai.ai_addr, ai.ai_addrlen, ai.ai_protocol, share);
    if (!fd) {
      last = fd.error();
      continue;
    }
    // Commands are small and written in one flush; do not hold them back.
    const int one = 1;
    ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<Socket>(std::move(*fd));
  }
  return Fail(fmt::format("dial {} {}: {}", network, addr, Lowered(last.message())), last.kind());
}

}  // namespace internal

Result<StreamPtr> DialStream(std::string_view network, std::string_view address,
                             platform::Deadline deadline) {
  auto s = internal::Socket::Connect(network, address, deadline);
  if (!s) return Fail(s.error());
  return StreamPtr(std::move(*s));
}

}  // namespace qm::redis
