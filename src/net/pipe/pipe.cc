#include "net/pipe/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "platform/address.h"
#include "platform/io.h"

namespace qm::net::pipe {
namespace {

using Clock = Deadline::Clock;

constexpr auto kDialRetry = std::chrono::milliseconds(100);

Error BadAddress(std::string_view address) {
  return Error(fmt::format("Invalid pipe address '{}'.", address));
}

Error InvalidArgument() { return platform::SysError(EINVAL); }

// The socket address of `address`; empty paths, paths the kernel cannot hold and
// paths with a zero byte (which would name an abstract socket) are not addresses.
Result<platform::UnixAddr> AddressOf(std::string_view address) {
  if (address.empty() || address.find('\0') != std::string_view::npos) {
    return Fail(BadAddress(address));
  }
  auto sun = platform::MakeUnixAddr(address);
  if (!sun) return Fail(BadAddress(address));
  return sun;
}

}  // namespace

Error ErrClosed() { return Error(std::string(kErrClosedText), ErrorKind::kClosed); }

bool IsEndOfFile(const Error& e) { return e.is(ErrorKind::kClosed) && e.message() == "EOF"; }

// ---- connection ----

Deadline PipeConn::Effective(const std::atomic<Clock::time_point>& d) const {
  // A deadline already passed when the operation starts sets no limit, like none.
  const Deadline deadline(d.load());
  return deadline.Passed() ? Deadline::Never() : deadline;
}

Error PipeConn::IoError(const Error& cause) const {
  if (closed_.load()) return ErrClosed();
  if (cause.timeout()) {
    return Error(fmt::format("Pipe IO timed out waiting for '{}'", addr_.String()),
                 ErrorKind::kTimeout);
  }
  return cause;
}

Result<std::size_t> PipeConn::Read(std::span<char> b) {
  if (closed_.load()) return Fail(ErrClosed());
  auto n = platform::ReadSome(fd_.get(), b.data(), b.size(), Effective(read_deadline_));
  if (!n) return Fail(IoError(n.error()));
  if (*n == 0 && !b.empty()) {
    if (closed_.load()) return Fail(ErrClosed());
    return Fail("EOF", ErrorKind::kClosed);
  }
  return *n;
}

Result<std::size_t> PipeConn::Write(std::span<const char> b) {
  if (closed_.load()) return Fail(ErrClosed());
  if (auto st = platform::WriteAll(fd_.get(), b.data(), b.size(), Effective(write_deadline_));
      !st) {
    return Fail(IoError(st.error()));
  }
  return b.size();
}

Status PipeConn::Close() {
  if (closed_.exchange(true)) return Ok();
  // Wakes a Read or Write waiting on another thread; the descriptor stays ours
  // until the object goes, so it cannot be reused under that thread.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return Ok();
}

Result<PipeConn::PeerIdentity> PipeConn::Peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(fmt::format("peer credentials: {}", platform::SysText(errno)));
  }
  PeerIdentity peer{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid, .groups = {}};
  peer.groups.resize(16);
  for (;;) {
    len = static_cast<socklen_t>(peer.groups.size() * sizeof(gid_t));
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERGROUPS, peer.groups.data(), &len) == 0) break;
    if (errno != ERANGE || len <= peer.groups.size() * sizeof(gid_t)) {
      return Fail(fmt::format("peer groups: {}", platform::SysText(errno)));
    }
    peer.groups.resize(len / sizeof(gid_t));
  }
  peer.groups.resize(len / sizeof(gid_t));
  return peer;
}

// ---- listener ----

PipeListener::PipeListener(PipeAddr addr, platform::Fd fd, platform::WakeFd wake, dev_t dev,
                           ino_t ino)
    : addr_(std::move(addr)), fd_(std::move(fd)), wake_(std::move(wake)), dev_(dev), ino_(ino) {}

PipeListener::~PipeListener() { (void)Close(); }

Result<std::unique_ptr<PipeConn>> PipeListener::Accept() {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(InvalidArgument());
    ++accepting_;
    fd = fd_.get();
  }
  // Waits for a peer or for Close, whichever comes first.
  Result<std::unique_ptr<PipeConn>> out = Fail(ErrClosed());
  for (;;) {
    auto ready = wake_.WaitReadable(fd);
    if (!ready) {
      out = Fail(ready.error());
      break;
    }
    if (!*ready) break;  // closed
    platform::Fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) {
      out = std::make_unique<PipeConn>(std::move(conn), addr_);
      break;
    }
    // A peer that came and went before we took it: wait for the next one.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      continue;
    }
    out = Fail(platform::SysError(errno));
    break;
  }
  std::lock_guard lock(mu_);
  --accepting_;
  if (closed_) {
    ReleaseLocked();
    if (out) {
      // Closed while this peer was being taken: it is not served.
      out = Fail(ErrClosed());
    }
  }
  return out;
}

Status PipeListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  wake_.Wake();
  // The socket file goes now, so dialers wait for a new listener; it is removed
  // only while it is still the one this listener made.
  struct stat st;
  if (::lstat(addr_.String().c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(addr_.String().c_str());
  }
  ReleaseLocked();
  return Ok();
}

void PipeListener::ReleaseLocked() {
  // A waiting Accept still polls the descriptor: the last one out releases it.
  if (accepting_ == 0) fd_.Close();
}

namespace {

constexpr unsigned long kAcceptingFlag = 0x10000;  // __SO_ACCEPTCON in /proc/net/unix

// Whether a live socket listens at `path`. The kernel's table answers without
// touching the listener; where it cannot be read, a connection attempt answers
// (and leaves the live listener one connection that ends at once).
bool SomeoneListens(const std::string& path, const platform::UnixAddr& sun) {
  if (std::ifstream table("/proc/net/unix"); table) {
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      // "Num RefCount Protocol Flags Type St Inode Path"
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode;
      fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
      std::string name;
      std::getline(fields >> std::ws, name);
      if (name == path && (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptingFlag) != 0)
        return true;
    }
    return false;
  }
  platform::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return probe.valid() &&
         (::connect(probe.get(), sun.get(), sun.len) == 0 || errno != ECONNREFUSED);
}

// Binds `fd` at `sun`. A socket file left by a listener that is gone is replaced;
// a live listener, or a file that is not a socket, is refused.
Status BindFirstInstance(int fd, const platform::UnixAddr& sun, const std::string& path) {
  if (::bind(fd, sun.get(), sun.len) == 0) return Ok();
  if (errno != EADDRINUSE)
    return Fail(fmt::format("listen unix {}: {}", path, platform::SysText(errno)));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return Fail(fmt::format("listen unix {}: a file that is not a socket is in the way", path));
  }
  if (!SomeoneListens(path, sun)) {
    ::unlink(path.c_str());
    if (::bind(fd, sun.get(), sun.len) == 0) return Ok();
  }
  return Fail(fmt::format("listen unix {}: {}", path, platform::SysText(EADDRINUSE)));
}

}  // namespace

Result<std::unique_ptr<PipeListener>> Listen(std::string_view address, mode_t mode) {
  auto sun = AddressOf(address);
  if (!sun) return Fail(sun.error());
  const std::string path(address);
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(fmt::format("listen unix {}: {}", path, platform::SysText(errno)));
  // The kernel makes the socket file with the socket's own mode less the umask.
  if (::fchmod(fd.get(), mode) != 0) {
    return Fail(fmt::format("listen unix {}: {}", path, platform::SysText(errno)));
  }
  if (auto st = BindFirstInstance(fd.get(), *sun, path); !st) return Fail(st.error());
  struct stat made;
  if (::listen(fd.get(), SOMAXCONN) != 0 || ::lstat(path.c_str(), &made) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(fmt::format("listen unix {}: {}", path, platform::SysText(err)));
  }
  platform::WakeFd wake;
  if (!wake.valid()) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(fmt::format("listen unix {}: {}", path, platform::SysText(err)));
  }
  return std::unique_ptr<PipeListener>(
      new PipeListener(PipeAddr(path), std::move(fd), std::move(wake), made.st_dev, made.st_ino));
}

// ---- dialing ----

Result<std::unique_ptr<PipeConn>> DialTimeout(std::string_view address,
                                              std::chrono::nanoseconds timeout) {
  auto sun = AddressOf(address);
  if (!sun) return Fail(sun.error());
  const auto deadline = Clock::now() + timeout;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return Fail(platform::SysError(errno));
    if (::connect(fd.get(), sun->get(), sun->len) == 0) {
      return std::make_unique<PipeConn>(std::move(fd), PipeAddr(std::string(address)));
    }
    // No socket file yet, nobody listening on it, or every slot of its queue taken:
    // the listener may come, so wait a little and try again.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) {
      return Fail(fmt::format("dial unix {}: {}", address, platform::SysText(errno)));
    }
    const auto left = deadline - now;
    std::this_thread::sleep_for(left < kDialRetry ? left - std::chrono::milliseconds(1)
                                                  : Clock::duration(kDialRetry));
  }
  return Fail(fmt::format("Timed out waiting for pipe '{}' to come available", address),
              ErrorKind::kTimeout);
}

}  // namespace qm::net::pipe
