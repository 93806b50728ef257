#include "redis/reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qm::redis {
namespace {

constexpr std::size_t kMinBuffer = 16 * 1024;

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
      std::size_t cap = std::max(cap_ * 2, kMinBuffer);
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

ReplyReader::Step ReplyReader::ParseOne(Reply& out) {
  const char* p = buf_.get() + begin_;
  const std::size_t avail = end_ - begin_;
  if (avail == 0) return Step::kMore;
  const std::size_t window = std::min(avail, limits_.max_line + 1);
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', window));
  if (lf == nullptr) {
    return avail > limits_.max_line ? Failed("kvlink: long response line") : Step::kMore;
  }
  const std::size_t n = static_cast<std::size_t>(lf - p);
  if (n == 0 || p[n - 1] != '\r') return Failed("kvlink: bad response line terminator");
  if (n == 1) return Failed("kvlink: short response line");
  const std::string_view rest(p + 1, n - 2);
  const std::size_t header = n + 1;

  switch (p[0]) {
    case '+':
      if (rest == "OK") {
        out = Reply::Ok();
      } else if (rest == "PONG") {
        out = Reply::Pong();
      } else {
        out = Reply::Status(std::string(rest));
      }
      begin_ += header;
      return Step::kValue;
    case '-':
      out = Reply::Error(std::string(rest));
      begin_ += header;
      return Step::kValue;
    case ':': {
      std::int64_t v = 0;
      switch (ParseInteger(rest, v)) {
        case NumResult::kOk: break;
        case NumResult::kMalformed: return Failed("kvlink: malformed integer");
        case NumResult::kIllegal: return Failed("kvlink: illegal bytes in length");
        case NumResult::kOverflow: return Failed("kvlink: integer out of range");
      }
      out = Reply::Integer(v);
      begin_ += header;
      return Step::kValue;
    }
    case '$':
    case '*': {
      std::int64_t len = 0;
      switch (ParseLength(rest, len)) {
        case NumResult::kOk: break;
        case NumResult::kMalformed: return Failed("kvlink: malformed length");
        case NumResult::kIllegal: return Failed("kvlink: illegal bytes in length");
        case NumResult::kOverflow: return Failed("kvlink: length out of range");
      }
      if (len < 0) {
        out = Reply();
        begin_ += header;
        return Step::kValue;
      }
      if (p[0] == '*') {
        if (len == 0) {
          out = Reply::Array({});
          begin_ += header;
          return Step::kValue;
        }
        if (stack_.size() >= limits_.max_depth) return Failed("kvlink: reply nested too deeply");
        begin_ += header;
        Frame f{Reply::Array({}), len};
        // Every element takes at least three bytes on the wire, so the bytes at
        // hand bound what is worth reserving; the rest grows as elements arrive.
        const std::size_t at_hand = (end_ - begin_) / 3;
        f.array.elements().reserve(std::min(static_cast<std::size_t>(len), at_hand));
        stack_.push_back(std::move(f));
        return Step::kOpened;
      }
      if (len > limits_.max_bulk) return Failed("kvlink: bulk string too long");
      const std::size_t blen = static_cast<std::size_t>(len);
      if (avail - header < blen) return Step::kMore;
      const char* data = p + header;
      const char* tail = data + blen;
      const std::size_t tail_avail = avail - header - blen;
      if (tail_avail >= 2 && tail[0] == '\r' && tail[1] == '\n') {
        out = Reply::Bulk(std::string(data, blen));
        begin_ += header + blen + 2;
        return Step::kValue;
      }
      // The line after the data must be empty; read it as a line to tell a
      // missing terminator from a wrong one.
      const std::size_t twin = std::min(tail_avail, limits_.max_line + 1);
      const char* tlf = static_cast<const char*>(std::memchr(tail, '\n', twin));
      if (tlf == nullptr) {
        return tail_avail > limits_.max_line ? Failed("kvlink: long response line")
                                             : Step::kMore;
      }
      const std::size_t tn = static_cast<std::size_t>(tlf - tail);
      if (tn == 0 || tail[tn - 1] != '\r') return Failed("kvlink: bad response line terminator");
      return Failed("kvlink: bad bulk string format");
    }
    default:
      return Failed("kvlink: unexpected response line");
  }
}

Result<std::optional<Reply>> ReplyReader::Next() {
  if (err_) return Fail(*err_);
  for (;;) {
    Reply r;
    switch (ParseOne(r)) {
      case Step::kMore: return std::optional<Reply>();
      case Step::kFailed: return Fail(*err_);
      case Step::kOpened: continue;
      case Step::kValue: break;
    }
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
    if (!open) return std::optional<Reply>(std::move(r));
  }
}

}  // namespace qm::redis
