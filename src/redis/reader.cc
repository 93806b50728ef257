#include "redis/reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qm::redis {
namespace {

// A buffer larger than this many times Limits::buffer is given back after a reply.
constexpr std::size_t kShrinkFactor = 4;

enum class NumResult { kOk, kMalformed, kIllegal, kOverflow };

// A length field: "-1", or decimal digits only.
NumResult ParseLength(std::string_view f, std::int64_t& out) {
  if (f.empty()) return NumResult::kMalformed;
  if (f == "-1") {
    out = -1;
    return NumResult::kOk;
  }
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return NumResult::kIllegal;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return NumResult::kOverflow;
    v = v * 10 + d;
  }
  out = static_cast<std::int64_t>(v);
  return NumResult::kOk;
}

// An integer field: an optional "-" and at least one decimal digit.
NumResult ParseInteger(std::string_view f, std::int64_t& out) {
  if (f.empty()) return NumResult::kMalformed;
  const bool neg = f[0] == '-';
  if (neg) {
    f.remove_prefix(1);
    if (f.empty()) return NumResult::kMalformed;
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return NumResult::kIllegal;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return NumResult::kOverflow;
    v = v * 10 + d;
  }
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return NumResult::kOk;
}

}  // namespace

void ReplyReader::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::span<char> space = WriteSpace(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::span<char> ReplyReader::WriteSpace(std::size_t min) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (cap_ - end_ < min) {
    const std::size_t used = end_ - begin_;
    if (begin_ > 0 && cap_ - used >= min && begin_ >= used) {
      // Enough room once the parsed prefix is dropped; moving `used` bytes is
      // cheap next to what was already parsed.
      std::memmove(buf_.get(), buf_.get() + begin_, used);
    } else {
      std::size_t cap = std::max(cap_ * 2, std::max<std::size_t>(limits_.buffer, 1));
      while (cap - used < min) cap *= 2;
      std::unique_ptr<char[]> grown(new char[cap]);
      if (used > 0) std::memcpy(grown.get(), buf_.get() + begin_, used);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void ReplyReader::Commit(std::size_t n) { end_ += std::min(n, cap_ - end_); }

ReplyReader::Step ReplyReader::Failed(const char* message) {
  err_ = Error(message, ErrorKind::kProtocol);
  return Step::kFailed;
}

ReplyReader::Step ReplyReader::Consume(std::size_t n) {
  begin_ += n;
  return Step::kValue;
}

// A connection lives as long as the pool keeps it, so a buffer grown for one large
// reply would otherwise stay resident for good.
void ReplyReader::ReplyDone() {
  reply_elements_ = 0;
  reply_bytes_ = 0;
  const std::size_t keep = std::max<std::size_t>(limits_.buffer, 1);
  const std::size_t used = end_ - begin_;
  if (cap_ / kShrinkFactor <= keep || used > keep) return;
  if (used == 0) {
    buf_.reset();
    cap_ = 0;
  } else {
    std::unique_ptr<char[]> small(new char[keep]);
    std::memcpy(small.get(), buf_.get() + begin_, used);
    buf_ = std::move(small);
    cap_ = keep;
  }
  begin_ = 0;
  end_ = used;
}

// Finds the line that starts at `p`; on kValue `*len` is its length before "\r\n".
ReplyReader::Step ReplyReader::FindLine(const char* p, std::size_t avail, std::size_t* len) {
  const std::size_t window = std::min(avail, limits_.max_line + 1);
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', window));
  if (lf == nullptr) {
    return avail > limits_.max_line ? Failed("kvlink: long response line") : Step::kMore;
  }
  const std::size_t n = static_cast<std::size_t>(lf - p);
  if (n == 0 || p[n - 1] != '\r') return Failed("kvlink: bad response line terminator");
  *len = n - 1;
  return Step::kValue;
}

ReplyReader::Step ReplyReader::ParseLengthField(std::string_view text, std::int64_t* len) {
  switch (ParseLength(text, *len)) {
    case NumResult::kOk:
      return Step::kValue;
    case NumResult::kMalformed:
      return Failed("kvlink: malformed length");
    case NumResult::kIllegal:
      return Failed("kvlink: illegal bytes in length");
    case NumResult::kOverflow:
      return Failed("kvlink: length out of range");
  }
  return Failed("kvlink: malformed length");
}

// Drops what arrived of a cut bulk string's tail; its last two bytes must be the
// terminator. The kept prefix becomes the value once the whole tail is gone.
ReplyReader::Step ReplyReader::SkipCutTail(Reply& out) {
  const std::size_t avail = end_ - begin_;
  const std::size_t data_left = cut_left_ > 2 ? cut_left_ - 2 : 0;
  const std::size_t drop = std::min(avail, data_left);
  begin_ += drop;
  cut_left_ -= drop;
  if (cut_left_ > 2) return Step::kMore;
  if (end_ - begin_ < 2) return Step::kMore;
  if (buf_[begin_] != '\r' || buf_[begin_ + 1] != '\n') {
    return Failed("kvlink: bad bulk string format");
  }
  out = Reply::Bulk(std::move(*cut_));
  cut_.reset();
  cut_left_ = 0;
  return Consume(2);
}

ReplyReader::Step ReplyReader::ParseOne(Reply& out) {
  if (cut_) return SkipCutTail(out);
  const char* p = buf_.get() + begin_;
  const std::size_t avail = end_ - begin_;
  if (avail == 0) return Step::kMore;
  std::size_t len = 0;
  if (Step s = FindLine(p, avail, &len); s != Step::kValue) return s;
  if (len == 0) return Failed("kvlink: short response line");
  const std::string_view text(p + 1, len - 1);
  const std::size_t header = len + 2;
  switch (p[0]) {
    case '+':
      return ParseStatus(text, header, out);
    case '-':
      return ParseErrorLine(text, header, out);
    case ':':
      return ParseIntegerReply(text, header, out);
    case '$':
      return ParseBulk(text, header, out);
    case '*':
      return ParseArray(text, header, out);
    default:
      return Failed("kvlink: unexpected response line");
  }
}

ReplyReader::Step ReplyReader::ParseStatus(std::string_view text, std::size_t header, Reply& out) {
  if (text == "OK") {
    out = Reply::Ok();
  } else if (text == "PONG") {
    out = Reply::Pong();
  } else {
    out = Reply::Status(std::string(text));
  }
  return Consume(header);
}

ReplyReader::Step ReplyReader::ParseErrorLine(std::string_view text, std::size_t header,
                                              Reply& out) {
  out = Reply::Error(std::string(text));
  return Consume(header);
}

ReplyReader::Step ReplyReader::ParseIntegerReply(std::string_view text, std::size_t header,
                                                 Reply& out) {
  std::int64_t v = 0;
  switch (ParseInteger(text, v)) {
    case NumResult::kOk:
      break;
    case NumResult::kMalformed:
      return Failed("kvlink: malformed integer");
    case NumResult::kIllegal:
      return Failed("kvlink: illegal bytes in length");
    case NumResult::kOverflow:
      return Failed("kvlink: integer out of range");
  }
  out = Reply::Integer(v);
  return Consume(header);
}

// "$<len>": nil for -1, else the header stays unconsumed until all `len` bytes and
// the empty line after them have arrived.
ReplyReader::Step ReplyReader::ParseBulk(std::string_view text, std::size_t header, Reply& out) {
  std::int64_t len = 0;
  if (Step s = ParseLengthField(text, &len); s != Step::kValue) return s;
  if (len < 0) {
    out = Reply();
    return Consume(header);
  }
  if (len > limits_.max_bulk) return Failed("kvlink: bulk string too long");
  const std::size_t blen = static_cast<std::size_t>(len);
  if (std::min(blen, limits_.keep_bulk) > limits_.max_reply_bytes - reply_bytes_) {
    return Failed("kvlink: reply too large");
  }
  const std::size_t avail = end_ - begin_;
  if (blen > limits_.keep_bulk) {
    if (avail - header < limits_.keep_bulk) return Step::kMore;
    cut_.emplace(buf_.get() + begin_ + header, limits_.keep_bulk);
    cut_left_ = blen - limits_.keep_bulk + 2;
    begin_ += header + limits_.keep_bulk;
    return SkipCutTail(out);
  }
  if (avail - header < blen) return Step::kMore;
  const char* data = buf_.get() + begin_ + header;
  // The line after the data must be empty; read it as a line to tell a missing
  // terminator from a wrong one.
  std::size_t tail_len = 0;
  if (Step s = FindLine(data + blen, avail - header - blen, &tail_len); s != Step::kValue) {
    return s;
  }
  if (tail_len != 0) return Failed("kvlink: bad bulk string format");
  out = Reply::Bulk(std::string(data, blen));
  return Consume(header + blen + 2);
}

// "*<len>": nil for -1, an empty array for 0, else a frame that collects `len`
// elements as they arrive.
ReplyReader::Step ReplyReader::ParseArray(std::string_view text, std::size_t header, Reply& out) {
  std::int64_t len = 0;
  if (Step s = ParseLengthField(text, &len); s != Step::kValue) return s;
  if (len < 0) {
    out = Reply();
    return Consume(header);
  }
  if (len == 0) {
    out = Reply::Array({});
    return Consume(header);
  }
  if (stack_.size() >= limits_.max_depth) return Failed("kvlink: reply nested too deeply");
  const auto count = static_cast<std::uint64_t>(len);
  if (count > limits_.max_elements - reply_elements_) {
    return Failed("kvlink: too many reply elements");
  }
  // Counted when announced, so the slots the array grows into are paid for up front.
  if (count > (limits_.max_reply_bytes - reply_bytes_) / sizeof(Reply)) {
    return Failed("kvlink: reply too large");
  }
  reply_elements_ += count;
  reply_bytes_ += count * sizeof(Reply);
  begin_ += header;
  Frame f{Reply::Array({}), len};
  // Every element takes at least three bytes on the wire, so the bytes at hand
  // bound what is worth reserving; the rest grows as elements arrive.
  const std::size_t at_hand = (end_ - begin_) / 3;
  f.array.elements().reserve(std::min(static_cast<std::size_t>(count), at_hand));
  stack_.push_back(std::move(f));
  return Step::kOpened;
}

Result<std::optional<Reply>> ReplyReader::Next() {
  if (err_) return Fail(*err_);
  for (;;) {
    Reply r;
    switch (ParseOne(r)) {
      case Step::kMore:
        return std::optional<Reply>();
      case Step::kFailed:
        return Fail(*err_);
      case Step::kOpened:
        continue;
      case Step::kValue:
        break;
    }
    // Status and error lines are bounded by max_line; bulk strings were checked
    // at their header.
    if (r.str().size() > limits_.max_reply_bytes - reply_bytes_) {
      Failed("kvlink: reply too large");
      return Fail(*err_);
    }
    reply_bytes_ += r.str().size();
    bool open = false;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      f.array.elements().push_back(std::move(r));
      if (--f.remaining > 0) {
        open = true;
        break;
      }
      r = std::move(f.array);
      stack_.pop_back();
    }
    if (!open) {
      ReplyDone();
      return std::optional<Reply>(std::move(r));
    }
  }
}

}  // namespace qm::redis
