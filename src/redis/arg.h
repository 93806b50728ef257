// Arg: one argument of a Redis command, with its type erased.
//
// Texts and byte sequences are referred to, not copied: an Arg must not outlive
// the value it was made from (it is meant to live for one call). Integers, floats,
// booleans and nil are held by value. Any other type with a text form (a duration,
// a record with ToString, an Error) is converted to it once, when the Arg is made.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"

namespace qm::redis {

class Arg {
 public:
  enum class Kind { kText, kInteger, kUnsigned, kFloat, kBool, kNil };

  Arg(std::string_view text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Arg(const std::string& text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Arg(const char* text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  Arg(std::span<const std::byte> bytes)  // NOLINT
      : kind_(Kind::kText),
        text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  Arg(const std::vector<std::uint8_t>& bytes)  // NOLINT
      : kind_(Kind::kText),
        text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}  // NOLINT
  Arg(bool b) : kind_(Kind::kBool), integer_(b ? 1 : 0) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>)
  Arg(T v) : kind_(Kind::kInteger), integer_(v) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : kind_(Kind::kUnsigned), unsigned_(v) {}  // NOLINT
  Arg(double v) : kind_(Kind::kFloat), float_(v) {}  // NOLINT
  // A 32-bit float is written as its own shortest text (0.1f as "0.1").
  Arg(float v);  // NOLINT
  // Anything else with a text form: durations as FormatDuration writes them,
  // records with ToString, errors.
  template <class T>
    requires(!std::is_same_v<T, Arg> && !std::is_arithmetic_v<T> &&
             !std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T> &&
             !std::is_convertible_v<const T&, std::span<const std::byte>>)
  Arg(const T& v)  // NOLINT
      : kind_(Kind::kText), owned_(TextOf(v)) {
    text_ = owned_;
  }

  Arg(const Arg& other) { *this = other; }
  Arg& operator=(const Arg& other) {
    kind_ = other.kind_;
    integer_ = other.integer_;
    unsigned_ = other.unsigned_;
    float_ = other.float_;
    owned_ = other.owned_;
    text_ = other.owned_.empty() ? other.text_ : std::string_view(owned_);
    return *this;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double float_value() const { return float_; }

 private:
  template <class T>
  static std::string TextOf(const T& v) {
    if constexpr (requires {
                    typename T::rep;
                    typename T::period;
                  }) {
      return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else {
      return fmt::format("{}", v);
    }
  }

  Kind kind_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::string_view text_;
  std::string owned_;
};

}  // namespace qm::redis
