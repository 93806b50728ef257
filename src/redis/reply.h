// Reply values of the Redis protocol, and the (reply, error) pair that a command
// returns.
//
// A Reply is one of: nil (a null bulk string or null array), a status line, a
// server error line, a signed 64-bit integer, a bulk string (bytes, kept in a
// std::string) or an array of replies. Replies are plain values: copyable,
// movable, compared by content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::redis {

class Reply {
 public:
  enum class Kind : std::uint8_t { kNil, kStatus, kError, kInteger, kBulk, kArray };

  Reply() = default;  // nil

  static Reply Status(std::string text) { return Reply(Kind::kStatus, std::move(text)); }
  static Reply Error(std::string text) { return Reply(Kind::kError, std::move(text)); }
  static Reply Bulk(std::string bytes) { return Reply(Kind::kBulk, std::move(bytes)); }
  static Reply Integer(std::int64_t v) {
    Reply r;
    r.kind_ = Kind::kInteger;
    r.integer_ = v;
    return r;
  }
  static Reply Array(std::vector<Reply> elements) {
    Reply r;
    r.kind_ = Kind::kArray;
    r.elements_ = std::move(elements);
    return r;
  }
  // The two commonest status replies, built once. Copying them allocates nothing.
  static const Reply& Ok();
  static const Reply& Pong();

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::kNil; }
  bool is_status() const { return kind_ == Kind::kStatus; }
  bool is_error() const { return kind_ == Kind::kError; }
  bool is_integer() const { return kind_ == Kind::kInteger; }
  bool is_bulk() const { return kind_ == Kind::kBulk; }
  bool is_array() const { return kind_ == Kind::kArray; }

  // The text of a status or error line, or the bytes of a bulk string; empty for
  // the other kinds.
  const std::string& str() const { return str_; }
  // The value of an integer reply; 0 for the other kinds.
  std::int64_t integer() const { return integer_; }
  // The elements of an array reply; empty for the other kinds.
  const std::vector<Reply>& elements() const { return elements_; }
  std::vector<Reply>& elements() { return elements_; }

  // A server error reply as an error value (ErrorKind::kRedisReply); its message is
  // the server's line without the "-". Only meaningful for kError.
  qm::Error AsError() const { return qm::Error(str_, ErrorKind::kRedisReply); }

  friend bool operator==(const Reply& a, const Reply& b);

 private:
  Reply(Kind k, std::string s) : kind_(k), str_(std::move(s)) {}

  Kind kind_ = Kind::kNil;
  std::int64_t integer_ = 0;
  std::string str_;
  std::vector<Reply> elements_;
};

// The readable name of a reply's type, used in conversion errors: its
// kind, "nil", "status", "error", "integer", "bulk" or "array".
std::string_view TypeName(const Reply& r);
// A debugging text form, also what {} gives: OK, "bulk", 42, (error) ERR x, [a b], <nil>.
std::string ToString(const Reply& r);

// What a command returns: the reply and, separately, an error. Both may be set at
// once: Do returns the reply to its command together with the first server error
// reply of the call.
struct Response {
  Reply reply;
  std::optional<qm::Error> err;

  bool ok() const { return !err.has_value(); }
};

}  // namespace qm::redis
