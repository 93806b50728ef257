// Local stream connections between sibling agents: a listener and a connection over
// Unix-domain stream sockets at a socket path, with the interface and error texts of
// the agents' named-pipe transport (the link of link/link.h is its only user).
//
//   auto l = pipe::Listen("/run/quillmark/qm-redis-metrics_42/ipc");   // passive side
//   auto conn = (*l)->Accept();              // waits; Close() from another thread ends it
//   auto c = pipe::DialTimeout(path, 100ms);  // active side: retries until someone listens
//   (*c)->SetReadDeadline(Deadline::After(1s));
//   auto n = (*c)->Read(buf);                // "EOF" (IsEndOfFile) once the peer closed
//
// Errors (PipeError in the original transport): Error::message() is the text and
// Error::timeout() the timeout flag; none is temporary.
//   "Invalid pipe address '%s'."                       a path that cannot be a socket address
//   "Timed out waiting for pipe '%s' to come available" (timeout) nobody listened in time
//   "Pipe IO timed out waiting for '%s'"                (timeout) read or write deadline
//   "Pipe has been closed."                             ErrClosed: accept ended by Close
// Other failures carry the system's text.
//
// Thread safety: a listener's Accept and Close may run on different threads; a
// connection allows one Read and one Write at a time, deadlines and Close from any
// thread. Close never releases a descriptor another thread may still wait on: it
// shuts the socket down and the descriptor goes with the object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/deadline.h"
#include "platform/fd.h"
#include "platform/wake_fd.h"

namespace qm::net::pipe {

using platform::Deadline;

// The address of a pipe: its socket path.
class PipeAddr {
 public:
  explicit PipeAddr(std::string path) : path_(std::move(path)) {}
  std::string_view Network() const { return "pipe"; }
  const std::string& String() const { return path_; }
  friend bool operator==(const PipeAddr&, const PipeAddr&) = default;

 private:
  std::string path_;
};

inline constexpr std::string_view kErrClosedText = "Pipe has been closed.";
// What an accept cancelled by Close returns (kind kClosed, not a timeout).
Error ErrClosed();
// The end of the stream: the peer closed its end.
bool IsEndOfFile(const Error& e);

class PipeConn {
 public:
  PipeConn(platform::Fd fd, PipeAddr addr) : fd_(std::move(fd)), addr_(std::move(addr)) {}
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Reads at least one byte into `b`. The end of the stream is the error "EOF".
  Result<std::size_t> Read(std::span<char> b);
  // Writes all of `b`.
  Result<std::size_t> Write(std::span<const char> b);
  // Ends both directions: the peer reads end of file, a Read or Write waiting here
  // returns ErrClosed. The second call does nothing.
  Status Close();

  // Who is at the other end, as the kernel recorded it when the connection was made.
  struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
  };
  Result<PeerIdentity> Peer() const;

  const PipeAddr& LocalAddr() const { return addr_; }
  const PipeAddr& RemoteAddr() const { return addr_; }
  // Deadlines apply to reads and writes started after they are set. The default
  // Deadline, like one already passed when the operation starts, means no limit.
  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(Deadline t) { read_deadline_.store(t.at()); }
  void SetWriteDeadline(Deadline t) { write_deadline_.store(t.at()); }

 private:
  Deadline Effective(const std::atomic<Deadline::Clock::time_point>& d) const;
  Error IoError(const Error& cause) const;

  platform::Fd fd_;
  PipeAddr addr_;
  std::atomic<bool> closed_{false};
  std::atomic<Deadline::Clock::time_point> read_deadline_{Deadline::Clock::time_point::max()};
  std::atomic<Deadline::Clock::time_point> write_deadline_{Deadline::Clock::time_point::max()};
};

class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for a peer. ErrClosed when Close ends the wait; the invalid-argument
  // error ("Invalid argument") once the listener is closed.
  Result<std::unique_ptr<PipeConn>> Accept();
  // Stops listening and removes the socket file; a waiting Accept returns
  // ErrClosed. The second call does nothing and succeeds.
  Status Close();
  const PipeAddr& Addr() const { return addr_; }

 private:
  friend Result<std::unique_ptr<PipeListener>> Listen(std::string_view address, mode_t mode);
  PipeListener(PipeAddr addr, platform::Fd fd, platform::WakeFd wake, dev_t dev, ino_t ino);
  void ReleaseLocked();

  PipeAddr addr_;
  std::mutex mu_;  // guards everything below
  platform::Fd fd_;
  platform::WakeFd wake_;  // woken by Close
  dev_t dev_;              // the socket file this listener made, so that Close
  ino_t ino_;              // removes it and not a successor's
  bool closed_ = false;
  int accepting_ = 0;  // Accepts waiting on fd_; the last one out releases it
};

// Listens at the socket path `address`. Only one live listener may own a path:
// while another process listens there, this fails ("listen unix <path>: Address
// already in use"); a socket file nobody listens on any more is replaced. Anything
// at the path that is not a socket is left alone and refused. The socket file gets
// `mode` less the process umask as it is made: the mode is set on the socket before
// it is bound, so the file is never more open than that, not even for a moment.
Result<std::unique_ptr<PipeListener>> Listen(std::string_view address, mode_t mode = 0777);

// Connects to the listener at `address`, retrying every 100 ms while nobody listens
// there (or its queue is full) until `timeout` has passed.
Result<std::unique_ptr<PipeConn>> DialTimeout(std::string_view address,
                                              std::chrono::nanoseconds timeout);

}  // namespace qm::net::pipe
