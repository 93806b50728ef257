#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/format.h"

namespace qm::config {
namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Magnitude of an unsigned integer text without sign: decimal, 0x hex or 0 octal.
Result<std::uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return Fail(kParseError);
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(kParseError);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return Fail(kParseError);
    }
    if (d >= base) return Fail(kParseError);
    // Keep scanning after an overflow so that bad syntax still wins over range.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return Fail(kRangeError);
  return v;
}

}  // namespace

Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return Fail(kParseError);
}

Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(text);
  if (!magnitude) return Fail(magnitude.error());
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |min| of the width
  if (negative ? *magnitude > limit : *magnitude >= limit) return Fail(kRangeError);
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

Result<std::uint64_t> ParseUint(std::string_view text, int bits) {
  auto v = ParseMagnitude(text);
  if (!v) return v;
  if (bits < 64 && *v >> bits != 0) return Fail(kRangeError);
  return v;
}

Result<double> ParseFloat(std::string_view text) {
  // strtod is more lenient than the option syntax: it skips blanks, reads hex and
  // stops early, so the text is checked to be a plain decimal number first.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return Fail(kParseError);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return Fail(kParseError);
  }
  if (i != text.size()) return Fail(kParseError);
  const std::string copy(text);
  errno = 0;
  const double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return Fail(kRangeError);
  return v;
}

namespace internal {

Status BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v) return Fail(v.error());
  *p_ = *v;
  return Ok();
}

template <class T>
Status IntValue<T>::Set(std::string_view text) {
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    auto v = ParseInt(text, kBits);
    if (!v) return Fail(v.error());
    *p_ = static_cast<T>(*v);
  } else {
    auto v = ParseUint(text, kBits);
    if (!v) return Fail(v.error());
    *p_ = static_cast<T>(*v);
  }
  return Ok();
}

template class IntValue<int>;
template class IntValue<std::int64_t>;
template class IntValue<unsigned>;
template class IntValue<std::uint64_t>;

Status FloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) return Fail(v.error());
  *p_ = *v;
  return Ok();
}

std::string FloatValue::String() const { return FormatFloatGeneral(*p_); }

Status DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v) return Fail(kParseError);
  *p_ = *v;
  return Ok();
}

std::string DurationValue::String() const { return FormatDuration(*p_); }

}  // namespace internal
}  // namespace qm::config
