// Errors are values. An Error carries the system's message text byte for byte and
// a kind, so callers can test for the few conditions that change what they do
// (timeouts, a closed peer, a Redis error reply, ...) without parsing messages.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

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
  kLocked,      // another process holds the lock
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

// Result<T> holds a T or an Error. It is tl::expected with one addition: it is
// [[nodiscard]], so an ignored error is a compile warning (an error under
// QM_WERROR); write (void) where dropping one is meant. Only the std::expected
// subset is used, so a later switch to std::expected changes the base alone.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  // What and_then/map/or_else hand back.
  Result(Base b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// Status is a Result without a value: success or an Error.
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace qm

// Lets Result take part in and_then chains like the tl::expected it extends.
namespace tl::detail {
template <class T>
struct is_expected_impl<qm::Result<T>> : std::true_type {};
}  // namespace tl::detail
