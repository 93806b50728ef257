// Typed option values: the text each option type accepts and the text form of its
// current value. The same parsers serve the command line, the environment, the
// configuration files and the maps applied later, so an option reads the same text
// the same way wherever it comes from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::config {

// A value bound to a variable. Set parses `text` and stores it; on failure the
// variable may hold the parser's fallback (zero, false or the nearest limit) and the
// error is the parser's reason ("parse error", "value out of range"). String is the
// text form of the current value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean options take no separate argument on the command line.
  virtual bool IsBool() const { return false; }
};

// The parsers behind the typed values. Integers take an optional sign (not for the
// unsigned ones), then decimal, hexadecimal after "0x"/"0X", or octal after a
// leading "0"; they must fit the target width.
Result<bool> ParseBool(std::string_view text);
Result<std::int64_t> ParseInt(std::string_view text, int bits);
Result<std::uint64_t> ParseUint(std::string_view text, int bits);
Result<double> ParseFloat(std::string_view text);

namespace internal {

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

template <class T>
class IntValue final : public FlagValue {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

class FloatValue final : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* p_;
};

// Delegates to a value the caller owns (the custom option kind).
class BorrowedValue final : public FlagValue {
 public:
  explicit BorrowedValue(FlagValue* v) : v_(v) {}
  Status Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBool() const override { return v_->IsBool(); }

 private:
  FlagValue* v_;
};

extern template class IntValue<int>;
extern template class IntValue<std::int64_t>;
extern template class IntValue<unsigned>;
extern template class IntValue<std::uint64_t>;

}  // namespace internal
}  // namespace qm::config
