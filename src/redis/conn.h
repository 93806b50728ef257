// Conn: one Redis protocol connection over a Stream (plain or TLS), with pipelining.
//
// Commands are written as arrays of bulk strings into a 4096-byte write buffer;
// Send buffers one, Flush writes the buffer out, Receive reads one reply, Do sends
// one command, flushes and reads every reply still owed (see Do below). The first
// write, read or protocol failure is latched: the stream is closed at once and Err
// reports that failure from then on. A server error reply is not a failure of the
// connection.
//
// One connection serves one task at a time; only Err and Close may be called from
// another thread (closing makes an operation in progress fail). Error texts of
// this package begin with "kvlink: ".
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "redis/arg.h"
#include "redis/reader.h"
#include "redis/reply.h"
#include "redis/stream.h"

namespace qm::redis {

class Conn {
 public:
  virtual ~Conn() = default;

  // Releases the connection. For a connection from Dial: the first call closes the
  // stream and returns the result of that; later calls return the latched error
  // ("kvlink: closed" when Close came first). For a pooled one: gives it back.
  virtual Status Close() = 0;
  // Sends `command` with `args`, flushes, and reads the replies of every command
  // sent before it and then its own. The result is its own reply with the first
  // server error reply among all of them as `err`. An empty `command` only flushes
  // and returns the pending replies as one array (server errors stay inside it);
  // with nothing pending it touches no network at all.
  virtual Response DoArgs(std::string_view command, std::span<const Arg> args) = 0;
  // The failure that made the connection unusable, or none.
  virtual std::optional<Error> Err() = 0;
  // Whether the connection is idle and sound as far as can be told without a round
  // trip: no failure, no reply owed or half read, nothing buffered to write, and
  // nothing waiting on the stream (the server closing it included). A server that
  // stopped answering still looks quiet.
  virtual bool Quiet() = 0;
  // Writes out everything buffered.
  virtual Status Flush() = 0;
  // Reads exactly one reply. A server error reply comes back as `err` with a nil
  // reply.
  virtual Response Receive() = 0;
  // Receive with `limits` for this one reply: a read that knows what fits its
  // answer bounds it (and cuts long strings in it); later replies get the
  // connection's defaults again.
  virtual Response ReceiveWithin(const ReplyReader::Limits& limits) = 0;
  // Buffers one command without writing it out or reading anything.
  virtual Status SendArgs(std::string_view command, std::span<const Arg> args) = 0;

  template <class... A>
  Response Do(std::string_view command, const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return DoArgs(command, std::span<const Arg>(list, sizeof...(A)));
  }
  template <class... A>
  Status Send(std::string_view command, const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return SendArgs(command, std::span<const Arg>(list, sizeof...(A)));
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// Time limits of Dial; zero means none. The read and write limits apply to every
// operation on the connection made (as NewConn's).
struct DialOptions {
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
};

// Opens a stream to `address` on `network` ("tcp", "tcp4", "tcp6" or "unix"); a
// host name is tried on each of its addresses in order. A dial failure comes back
// as the platform's error; one that ran out of ConnectTimeout as "dial <network>
// <address>: i/o timeout" (ErrorKind::kTimeout).
Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                     const DialOptions& options = {});

// Wraps a connected stream socket `fd` (taken over: closed with the connection).
// Each Send/Flush/Do sets a write deadline of now + `write_timeout`, each
// Receive/Do a read deadline of now + `read_timeout`; zero means none.
ConnPtr NewConn(int fd, std::chrono::nanoseconds read_timeout,
                std::chrono::nanoseconds write_timeout);
// The same over any Stream (redis/stream.h, redis/tls.h), taken over.
ConnPtr NewConn(StreamPtr stream, std::chrono::nanoseconds read_timeout,
                std::chrono::nanoseconds write_timeout);

// The state bits a command sets and clears on a connection (see Pool).
inline constexpr int kWatchState = 1;
inline constexpr int kMultiState = 2;
inline constexpr int kSubscribeState = 4;
inline constexpr int kMonitorState = 8;
// A SELECT of a database other than 0 is in effect (the pool's connections are
// all on database 0; one given back elsewhere is closed instead).
inline constexpr int kSelectState = 16;

struct CommandInfo {
  int set = 0;
  int clear = 0;
};

// The row for `command_name` in any letter case; both masks zero for commands that
// change no tracked state.
CommandInfo LookupCommandInfo(std::string_view command_name);

}  // namespace qm::redis
