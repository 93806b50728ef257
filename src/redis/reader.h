// ReplyReader: the reply side of the Redis protocol, free of I/O.
//
// The owner feeds it the bytes read from the server (Feed, or WriteSpace+Commit to
// read straight into its buffer) and takes complete replies out with Next. Partial
// replies stay buffered, including arrays whose elements arrive over several feeds,
// so no byte is parsed twice except the header line of an unfinished bulk string.
//
// Limits keep a broken or hostile server from making the agent allocate without
// bound: lines, bulk strings, array nesting, the elements of one reply and the
// memory one reply may take are all capped, and no buffer is sized from a length
// before the bytes it announces have arrived. A buffer grown for a large reply is
// given back once that reply is complete.
//
// The first protocol error is sticky: every later Next returns it again. Not
// thread-safe; one owner at a time.
//
// Usage:
//
//   qm::redis::ReplyReader reader;
//   for (;;) {
//     std::span<char> space = reader.WriteSpace(4096);
//     ssize_t n = read(fd, space.data(), space.size());
//     if (n <= 0) break;                  // EOF or read error: the owner decides
//     reader.Commit(static_cast<std::size_t>(n));
//     auto next = reader.Next();
//     if (!next) return next.error();     // "kvlink: ..." protocol error, sticky
//     if (!next->has_value()) continue;   // the reply is not complete yet
//     Handle(std::move(**next));          // may be a server error reply (kError)
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/reply.h"

namespace qm::redis {

class ReplyReader {
 public:
  // Every limit is inclusive; a zero refuses whatever it limits.
  struct Limits {
    std::size_t max_line = 4095;                      // bytes before the line feed
    std::int64_t max_bulk = std::int64_t{512} << 20;  // bytes in one bulk string
    // Bytes kept of one bulk string: the rest of a longer one is read and dropped
    // as it arrives, so neither the buffer nor the reply grows with it.
    std::size_t keep_bulk = SIZE_MAX;
    std::size_t max_depth = 16;                       // arrays inside arrays
    // Array elements in one reply, those of nested arrays included. CONFIG GET *
    // answers with a few hundred.
    std::size_t max_elements = std::size_t{1} << 20;
    // Memory one reply may take: the bytes of its strings plus sizeof(Reply) per
    // array element. Above one bulk string of `max_bulk` bytes.
    std::size_t max_reply_bytes = std::size_t{1} << 30;
    // Bytes of the input buffer when it is first made; a buffer grown past four
    // times this size for a large reply shrinks back to it after that reply.
    std::size_t buffer = 16 * 1024;
  };

  ReplyReader() : ReplyReader(Limits{}) {}
  explicit ReplyReader(Limits limits) : limits_(limits) {}

  // The limits for replies from the next one on (one not yet begun).
  void SetLimits(const Limits& limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }

  // Appends `bytes` to the buffered input.
  void Feed(std::string_view bytes);

  // A writable area of at least `min` bytes at the end of the buffered input; fill
  // a prefix of it and Commit that many bytes. Invalidated by any other call.
  std::span<char> WriteSpace(std::size_t min);
  void Commit(std::size_t n);

  // The next complete reply; std::nullopt when the buffered bytes end inside a
  // reply (feed more); or the protocol error, whose text begins "kvlink: ".
  // A server error line is a Reply of kind kError here, not a failure.
  Result<std::optional<Reply>> Next();

  // True when bytes or elements of an unfinished reply are held.
  bool mid_reply() const { return begin_ != end_ || !stack_.empty() || cut_; }

  // Bytes of input buffer held now, used or not.
  std::size_t buffer_capacity() const { return cap_; }

 private:
  enum class Step { kMore, kValue, kOpened, kFailed };
  struct Frame {
    Reply array;
    std::int64_t remaining;
  };

  Step ParseOne(Reply& out);
  Step FindLine(const char* p, std::size_t avail, std::size_t* len);
  Step ParseLengthField(std::string_view text, std::int64_t* len);
  Step ParseStatus(std::string_view text, std::size_t header, Reply& out);
  Step ParseErrorLine(std::string_view text, std::size_t header, Reply& out);
  Step ParseIntegerReply(std::string_view text, std::size_t header, Reply& out);
  Step ParseBulk(std::string_view text, std::size_t header, Reply& out);
  Step ParseArray(std::string_view text, std::size_t header, Reply& out);
  Step SkipCutTail(Reply& out);
  Step Consume(std::size_t n);
  Step Failed(const char* message);
  void ReplyDone();

  Limits limits_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;           // first unparsed byte
  std::size_t end_ = 0;             // one past the last buffered byte
  std::vector<Frame> stack_;        // arrays still waiting for elements, outermost first
  std::size_t reply_elements_ = 0;  // elements announced so far in the current reply
  std::size_t reply_bytes_ = 0;     // memory counted so far for the current reply
  std::optional<Error> err_;
  // A bulk string cut at keep_bulk: its kept bytes, and how many of the rest
  // (its terminator included) are still to be dropped.
  std::optional<std::string> cut_;
  std::size_t cut_left_ = 0;
};

}  // namespace qm::redis
