/*
 * Speaks the Redis protocol over one stream. WriteCommand encodes commands into wbuf_, which
 * FlushBuffer sends; ReadReply feeds reader_ with bytes from the socket until a reply is complete.
 * pending_ links the two halves: SendArgs raises it, Receive lowers it, and DoArgs takes the whole
 * count to know how many earlier replies come before its own. Write, read and protocol failures
 * end in Fatal, which latches the first into err_ and shuts the stream down.
 */
#include "redis/conn.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/format.h"
#include "redis/reader.h"
#include "redis/socket.h"

namespace qm::redis {
namespace {

using internal::Deadline;
using internal::Socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteBuffer = 4096;
constexpr std::size_t kReadChunk = 4096;

// The connection returned by Dial and NewConn; plain or TLS alike.
class NetConn final : public Conn {
 public:
  NetConn(StreamPtr socket, std::chrono::nanoseconds read_timeout,
          std::chrono::nanoseconds write_timeout)
      : socket_(std::move(socket)), read_timeout_(read_timeout), write_timeout_(write_timeout) {
    wbuf_.reserve(kWriteBuffer);
  }

  Status Close() override;
  Response DoArgs(std::string_view command, std::span<const Arg> args) override;
  std::optional<Error> Err() override;
  bool Quiet() override;
  Status Flush() override;
  Response Receive() override;
  Response ReceiveWithin(const ReplyReader::Limits& limits) override;
  Status SendArgs(std::string_view command, std::span<const Arg> args) override;

 private:
  Error Fatal(Error err);
  Error FatalFromException();
  Response DoUnguarded(std::string_view command, std::span<const Arg> args);
  Response ReceiveUnguarded();
  void SetWriteDeadline();
  void SetReadDeadline();
  Result<Reply> ReadReply();

  // Buffered writing. The first write failure sticks, as later writes would land
  // out of order after it.
  void Write(const char* data, std::size_t n);
  Status FlushBuffer();
  void WriteLen(char prefix, std::size_t n);
  void WriteBulk(std::string_view bytes);
  Status WriteCommand(std::string_view command, std::span<const Arg> args);

  std::mutex mu_;  // guards pending_ and err_ only
  int pending_ = 0;
  std::optional<Error> err_;

  StreamPtr socket_;
  std::chrono::nanoseconds read_timeout_;
  ReplyReader reader_;
  Deadline read_deadline_;
  std::chrono::nanoseconds write_timeout_;
  std::string wbuf_;
  // Separate from err_ because the writing task uses it without mu_, while err_ can also be set by
  // a Close on another thread.
  std::optional<Error> write_err_;
  Deadline write_deadline_;
  char len_scratch_[32];
  char num_scratch_[40];
};

// Only the first failure is stored, yet the caller gets its own error back: if Close came first,
// an interrupted read returns its read error while Err still reports the close. Testing and
// setting err_ under mu_ keeps Fatal and Close from both shutting the stream down.
Error NetConn::Fatal(Error err) {
  std::lock_guard lock(mu_);
  if (!err_) {
    err_ = err;
    socket_->Shutdown();
  }
  return err;
}

// Called from a catch block. Holding a reply can fail to allocate (a peer may send
// up to the reader's limits); that ends this connection, never its caller.
Error NetConn::FatalFromException() {
  try {
    // Rethrows the exception being handled so it can be sorted by type; bad_alloc is caught first
    // because it also derives from std::exception.
    throw;
  } catch (const std::bad_alloc&) {
    return Fatal(Error("kvlink: out of memory for reply", ErrorKind::kProtocol));
  } catch (const std::exception& e) {
    return Fatal(Error(std::string("kvlink: ") + e.what()));
  }
}

std::optional<Error> NetConn::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

bool NetConn::Quiet() {
  {
    std::lock_guard lock(mu_);
    if (err_ || pending_ != 0) return false;
  }
  return wbuf_.empty() && !reader_.mid_reply() && socket_->Quiet();
}

Status NetConn::Close() {
  std::lock_guard lock(mu_);
  if (err_) return Fail(*err_);
  err_ = Error("kvlink: closed", ErrorKind::kClosed);
  socket_->Shutdown();
  return Ok();
}

void NetConn::SetWriteDeadline() {
  if (write_timeout_.count() != 0) write_deadline_ = Clock::now() + write_timeout_;
}

void NetConn::SetReadDeadline() {
  if (read_timeout_.count() != 0) read_deadline_ = Clock::now() + read_timeout_;
}

void NetConn::Write(const char* data, std::size_t n) {
  if (write_err_) return;
  wbuf_.append(data, n);
  // Tested after the append, so the buffer can outgrow 4096 bytes: a 10000-byte value is copied
  // whole and leaves in one WriteAll.
  if (wbuf_.size() >= kWriteBuffer) (void)FlushBuffer();
}

Status NetConn::FlushBuffer() {
  if (write_err_) return Fail(*write_err_);
  if (wbuf_.empty()) return Ok();
  Status st = socket_->WriteAll(wbuf_.data(), wbuf_.size(), write_deadline_);
  // Emptied on failure too: part of the bytes may already be out, and write_err_ keeps anything
  // more from following them.
  wbuf_.clear();
  if (!st) write_err_ = st.error();
  return st;
}

void NetConn::WriteLen(char prefix, std::size_t n) {
  // Formatted from the end: CR LF, the digits least significant first, the prefix.
  char* const end = len_scratch_ + sizeof len_scratch_;
  char* p = end;
  *--p = '\n';
  *--p = '\r';
  // The test comes last so that zero still yields a digit: an empty string gets the header $0.
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  *--p = prefix;
  Write(p, static_cast<std::size_t>(end - p));
}

void NetConn::WriteBulk(std::string_view bytes) {
  WriteLen('$', bytes.size());
  Write(bytes.data(), bytes.size());
  Write("\r\n", 2);
}

// The array count includes the command name: GET with the argument key goes out as *2, $3, GET,
// $3, key, each ended by CR LF.
Status NetConn::WriteCommand(std::string_view command, std::span<const Arg> args) {
  WriteLen('*', 1 + args.size());
  WriteBulk(command);
  for (const Arg& a : args) {
    if (write_err_) break;
    switch (a.kind()) {
      case Arg::Kind::kText:
        WriteBulk(a.text());
        break;
      case Arg::Kind::kInteger:
      case Arg::Kind::kBool: {
        const auto r = std::to_chars(num_scratch_, num_scratch_ + sizeof num_scratch_, a.integer());
        WriteBulk(std::string_view(num_scratch_, static_cast<std::size_t>(r.ptr - num_scratch_)));
        break;
      }
      case Arg::Kind::kUnsigned: {
        const auto r =
            std::to_chars(num_scratch_, num_scratch_ + sizeof num_scratch_, a.unsigned_value());
        WriteBulk(std::string_view(num_scratch_, static_cast<std::size_t>(r.ptr - num_scratch_)));
        break;
      }
      case Arg::Kind::kFloat:
        WriteBulk(FormatFloatGeneral(a.float_value()));
        break;
      case Arg::Kind::kNil:
        // Nil goes out as a bulk string of length zero, so the server cannot tell it from an empty
        // text.
        WriteBulk({});
        break;
    }
  }
  if (write_err_) return Fail(*write_err_);
  return Ok();
}

Status NetConn::SendArgs(std::string_view command, std::span<const Arg> args) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  // Needed even though Send only buffers, because Write flushes on its own once 4096 bytes have
  // gathered.
  SetWriteDeadline();
  if (Status st = WriteCommand(command, args); !st) return Fail(Fatal(st.error()));
  return Ok();
}

Status NetConn::Flush() {
  SetWriteDeadline();
  if (Status st = FlushBuffer(); !st) return Fail(Fatal(st.error()));
  return Ok();
}

Result<Reply> NetConn::ReadReply() {
  for (;;) {
    // Asked before the socket, because one read can bring in several pipelined replies; reading
    // first could block waiting for bytes that have already arrived.
    auto next = reader_.Next();
    if (!next) return Fail(next.error());
    if (*next) return std::move(**next);
    const std::span<char> space = reader_.WriteSpace(kReadChunk);
    auto n = socket_->ReadSome(space.data(), space.size(), read_deadline_);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      return Fail(reader_.mid_reply() ? "unexpected EOF" : "EOF", ErrorKind::kClosed);
    }
    reader_.Commit(*n);
  }
}

Response NetConn::Receive() {
  try {
    return ReceiveUnguarded();
  } catch (const std::exception&) {
    return {Reply(), FatalFromException()};
  }
}

Response NetConn::ReceiveWithin(const ReplyReader::Limits& limits) {
  const ReplyReader::Limits usual = reader_.limits();
  reader_.SetLimits(limits);
  Response r = Receive();
  // Reached on failure as well, since Receive turns a std::exception into an error response.
  reader_.SetLimits(usual);
  return r;
}

Response NetConn::ReceiveUnguarded() {
  SetReadDeadline();
  auto reply = ReadReply();
  if (!reply) return {Reply(), Fatal(reply.error())};
  {
    std::lock_guard lock(mu_);
    // Stays at zero for replies that no Send was counted for, such as the messages that follow a
    // SUBSCRIBE.
    if (pending_ > 0) --pending_;
  }
  if (reply->is_error()) return {Reply(), reply->AsError()};
  return {std::move(*reply), std::nullopt};
}

Response NetConn::DoArgs(std::string_view command, std::span<const Arg> args) {
  try {
    return DoUnguarded(command, args);
  } catch (const std::exception&) {
    return {Reply(), FatalFromException()};
  }
}

Response NetConn::DoUnguarded(std::string_view command, std::span<const Arg> args) {
  int pending;
  {
    std::lock_guard lock(mu_);
    // The count is taken over whole, as this call reads all of those replies itself; a failure on
    // the way ends the connection, so no remainder is put back.
    pending = pending_;
    pending_ = 0;
  }
  if (command.empty() && pending == 0) return {};
  SetWriteDeadline();
  // The result can be dropped: a write failure is kept in write_err_, and FlushBuffer returns it
  // next.
  if (!command.empty()) (void)WriteCommand(command, args);
  if (Status st = FlushBuffer(); !st) return {Reply(), Fatal(st.error())};
  // One deadline covers the whole batch of replies, not each reply separately.
  SetReadDeadline();

  if (command.empty()) {
    std::vector<Reply> replies;
    replies.reserve(static_cast<std::size_t>(pending));
    for (int i = 0; i < pending; ++i) {
      auto r = ReadReply();
      if (!r) return {Reply(), Fatal(r.error())};
      replies.push_back(std::move(*r));
    }
    return {Reply::Array(std::move(replies)), std::nullopt};
  }

  Response out;
  // With pending at 2 this reads three replies, its own last. Each overwrites out.reply while
  // out.err keeps the first error, so a response can carry a good reply together with an earlier
  // command's error.
  for (int i = 0; i <= pending; ++i) {
    auto r = ReadReply();
    if (!r) return {Reply(), Fatal(r.error())};
    if (r->is_error() && !out.err) out.err = r->AsError();
    out.reply = std::move(*r);
  }
  return out;
}

}  // namespace

Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                     const DialOptions& options) {
  auto socket = DialStream(network, address, Deadline::After(options.ConnectTimeout));
  if (!socket) return Fail(socket.error());
  return NewConn(std::move(*socket), options.ReadTimeout, options.WriteTimeout);
}

ConnPtr NewConn(int fd, std::chrono::nanoseconds read_timeout,
                std::chrono::nanoseconds write_timeout) {
  return NewConn(std::make_unique<Socket>(fd), read_timeout, write_timeout);
}

ConnPtr NewConn(StreamPtr stream, std::chrono::nanoseconds read_timeout,
                std::chrono::nanoseconds write_timeout) {
  return std::make_unique<NetConn>(std::move(stream), read_timeout, write_timeout);
}

CommandInfo LookupCommandInfo(std::string_view command_name) {
  struct Row {
    std::string_view name;
    CommandInfo info;
  };
  static constexpr Row kRows[] = {
      {"WATCH", {kWatchState, 0}},
      {"UNWATCH", {0, kWatchState}},
      {"MULTI", {kMultiState, 0}},
      {"EXEC", {0, kWatchState | kMultiState}},
      {"DISCARD", {0, kWatchState | kMultiState}},
      {"PSUBSCRIBE", {kSubscribeState, 0}},
      {"SUBSCRIBE", {kSubscribeState, 0}},
      {"MONITOR", {kMonitorState, 0}},
  };
  for (const Row& row : kRows) {
    // Must precede std::equal, which reads as many characters from command_name as the row's name
    // has.
    if (row.name.size() != command_name.size()) continue;
    // Only the caller's name is folded, so the rows must stay in upper case: exec matches EXEC and
    // gets the clear mask 1 | 2 = 3.
    const bool same =
        std::equal(row.name.begin(), row.name.end(), command_name.begin(),
                   [](char a, char b) { return a == std::toupper(static_cast<unsigned char>(b)); });
    if (same) return row.info;
  }
  return {};
}

}  // namespace qm::redis
