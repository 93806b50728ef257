#include "api/answer.h"

#include "base/format.h"

namespace qm::api {
namespace {

// The DOM builder behind a count of what it is asked to build: an answer that
// would nest deeper or hold more values than allowed is stopped before the DOM
// grows further. Without it, 256 KiB of "[" took some 20 MiB to parse (8 MiB of it
// 630 MiB).
class BoundedDom {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  BoundedDom(Json& target, const AnswerLimits& limits)
      : dom_(target, /*allow_exceptions_=*/false),
        max_depth_(limits.max_depth),
        max_values_(limits.max_values) {}

  bool null() { return Value() && dom_.null(); }
  bool boolean(bool v) { return Value() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return Value() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Value() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return Value() && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return Value() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return Value() && dom_.binary(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(at, token, e);
  }

  // Why the answer was refused, when it was.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  bool Value() {
    if (++values_ <= max_values_) return true;
    refused_ = fmt::format("JSON answer holds more than {} values", max_values_);
    return false;
  }
  bool Open() {
    if (!Value()) return false;
    if (++depth_ <= max_depth_) return true;
    refused_ = fmt::format("JSON answer nested deeper than {} levels", max_depth_);
    return false;
  }

  Dom dom_;
  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::optional<std::string> refused_;
};

}  // namespace

Result<std::optional<Json>> ParseAnswer(std::string_view text, AnswerLimits limits) {
  Json j;
  BoundedDom dom(j, limits);
  if (Json::sax_parse(text, &dom, nlohmann::detail::input_format_t::json, /*strict=*/false)) {
    return std::optional<Json>(std::move(j));
  }
  if (dom.refused()) return Fail(*dom.refused());
  return std::optional<Json>();
}

}  // namespace qm::api
