// Errors are values. An Error carries the system's message text byte for byte and
// a kind, so callers can test for the few conditions that change what they do
// (timeouts, a closed peer, a Redis error reply, ...) without parsing messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace qm {

enum class ErrorKind {
  kGeneric,
  kTimeout,     // a deadline passed
  kClosed,      // the peer, pipe or pool is closed
  kRedisReply,  // an error reply sent by the Redis server
  kNil,         // a nil reply where a value was expected
  kHttpStatus,  // the service API answered with a non-2xx status
  kProtocol,    // the peer broke its protocol
  kNotFound,    // a file, key or resource does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  bool timeout() const { return kind_ == ErrorKind::kTimeout; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

// Result<T> holds a T or an Error. Only the std::expected subset is used, so a later
// switch to std::expected is this alias alone.
template <class T>
using Result = tl::expected<T, Error>;

// Status is a Result without a value: success or an Error.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace qm
