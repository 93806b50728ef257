// ReplyReader: the reply side of the Redis protocol, free of I/O.
//
// The owner feeds it the bytes read from the server (Feed, or WriteSpace+Commit to
// read straight into its buffer) and takes complete replies out with Next. Partial
// replies stay buffered, including arrays whose elements arrive over several feeds,
// so no byte is parsed twice except the header line of an unfinished bulk string.
//
// Limits keep a broken or hostile server from making the agent allocate without
// bound: a line may hold at most `max_line` bytes before its line feed, a bulk
// string at most `max_bulk` bytes, arrays nest at most `max_depth` deep, and no
// buffer is sized from a length before the bytes it announces have arrived.
//
// The first protocol error is sticky: every later Next returns it again. Not
// thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/reply.h"

namespace qm::redis {

class ReplyReader {
 public:
  struct Limits {
    std::size_t max_line = 4095;                  // bytes before the line feed
    std::int64_t max_bulk = std::int64_t{512} << 20;  // bytes in one bulk string
    std::size_t max_depth = 16;                   // arrays inside arrays
  };

  ReplyReader() : ReplyReader(Limits{}) {}
  explicit ReplyReader(Limits limits) : limits_(limits) {}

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
  bool mid_reply() const { return begin_ != end_ || !stack_.empty(); }

 private:
  enum class Step { kMore, kValue, kOpened, kFailed };
  struct Frame {
    Reply array;
    std::int64_t remaining;
  };

  Step ParseOne(Reply& out);
  Step Failed(const char* message);

  Limits limits_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;  // first unparsed byte
  std::size_t end_ = 0;    // one past the last buffered byte
  std::vector<Frame> stack_;  // arrays still waiting for elements, outermost first
  std::optional<Error> err_;
};

}  // namespace qm::redis
