// Text conversions shared by every message of the agent, and fmt formatting of
// its own types.
//
// Messages are built with fmt::format("... {} ...", ...) (and the log calls of
// log/log.h), the format string checked when the code compiles. `{}` gives:
//   Error                   its message
//   a type with ToString    ToString(v) (found by ADL in the type's namespace)
//   text, integers, bools   fmt's forms ("true"/"false"; a char prints as a
//                           character: cast it to int for its number)
// The texts the agent owes are explicit calls, never fmt's own forms of the same
// values: FormatDuration(d) ("1m30s"; fmt/chrono.h is not used), floats in the
// shortest general form FormatFloatGeneral(v) ("1e+06"; fmt's {} writes
// "1000000") or FormatFloatPlain(v), quoted text Quote(s), outside text in a log
// line ForLog(s), an Error's kind TypeName(e), a record's full form DebugString(x).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace qm {

// Quotes `text`: double quotes around it, a backslash before '"' and '\', and
// backslash escapes (\n, \t, \r, \a, \b, \f, \v, \xNN for bytes that are not
// UTF-8, \uNNNN and \UNNNNNNNN for code points) for what is not printable: controls,
// format characters (U+200B, U+FEFF, ...), spaces other than U+0020 (U+00A0, ...),
// line and paragraph separators, private use and noncharacters. Other valid UTF-8
// stays as it is.
std::string Quote(std::string_view text);

// The most of one outside text that a log line shows.
inline constexpr std::size_t kLogTextBytes = 256;

// Outside text (a file name, a value a server holds, an error text that carries
// what a peer sent) made fit for one log line: what is not printable escaped as
// Quote escapes it, but without quotes and with '"' and '\' left as they are, so
// that a line end or a terminal escape shows as \n or \x1b and cannot forge a
// line; and at most kLogTextBytes bytes of the text, then "...".
//   ForLog("a\n[FATAL] x") == "a\\n[FATAL] x"
std::string ForLog(std::string_view text);

// At most `max` bytes of `text`, cut before a UTF-8 sequence rather than inside
// one (so up to three bytes fewer).
std::string_view CutText(std::string_view text, std::size_t max);

// A JSON parser's message without the excerpt of the input it quotes (which may be
// megabytes, or a secret), and without its "[json.exception...] " tag:
//   "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error
//    while parsing value - invalid literal; last read: 'tr'"
//   -> "parse error at line 1, column 3: syntax error while parsing value - invalid
//    literal"
std::string JsonErrorReason(std::string_view what);

// Durations as the logs and the option registry write them: "0", "500ms", "1.5s",
// "1m30s", "1h0m0s", "-2s", "1.5\u00b5s" (micro sign, as ParseDuration also reads).
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses "1h30m", "300ms", "1.5s", "-2m", "0" (units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Shortest text that reads back as the same double, general form: plain decimal
// for decimal exponents -4 to 5, else mantissa, "e", sign and at least two exponent
// digits ("123456", "0.0001", "1e+06", "1.5e+06", "1e-05"); "NaN", "+Inf", "-Inf".
std::string FormatFloatGeneral(double v);
// Shortest round-trip text in plain decimal, never with an exponent ("100", "0.1",
// "1000000000000000000000").
std::string FormatFloatPlain(double v);

// The name of an Error's kind: its kind ("Error", "TimeoutError", "ClosedError",
// "RedisError", "NilError", "HttpStatusError", "ProtocolError", "NotFoundError").
std::string_view TypeName(const Error& e);

// Types that have a text form: std::string ToString(const T&) in their namespace.
template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebugString = requires(const T& v) {
  { DebugString(v) } -> std::convertible_to<std::string>;
};

// The full form of one value in a record's DebugString: texts quoted, numbers
// plain (floats in the general form), durations as FormatDuration writes them, an
// Error as Kind{message:"..."}, nested records by their own DebugString.
template <class T>
std::string DebugValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloatGeneral(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return v != nullptr ? Quote(v) : std::string("<nil>");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Quote(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    return std::string(TypeName(v)) + "{message:" + Quote(v.message()) + "}";
  } else if constexpr (requires {
                         typename T::rep;
                         typename T::period;
                       }) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else {
    static_assert(HasDebugString<T> || HasToString<T>,
                  "give the type DebugString or ToString to show it in a record");
    if constexpr (HasDebugString<T>) {
      return DebugString(v);
    } else {
      return ToString(v);
    }
  }
}

// One field of DebugRecord: its name and its DebugValue.
struct DebugField {
  std::string name;
  std::string value;
};

template <class T>
DebugField RecordField(std::string_view name, const T& value) {
  return DebugField{std::string(name), DebugValue(value)};
}

// The full form of a record, for a type's DebugString:
//   DebugRecord("afd::Fault", {RecordField("Start", 17), RecordField("Name", "x")})
//     == R"(afd::Fault{Start:17, Name:"x"})"
// Texts are quoted, numbers plain, nested records use their own DebugString.
std::string DebugRecord(std::string_view type, std::initializer_list<DebugField> fields);

// The full form of a map, entries in ascending key order:
//   DebugMap("Endpoint", m) == R"(Endpoint{"host":"h", "port":"1"})"
template <class Map>
std::string DebugMap(std::string_view type, const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out(type);
  out += '{';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += DebugValue(entries[i]->first);
    out += ':';
    out += DebugValue(entries[i]->second);
  }
  out += '}';
  return out;
}

}  // namespace qm

namespace fmt {

// {} of an Error is its message.
template <>
struct formatter<qm::Error> : formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qm::Error& e, FormatContext& ctx) const {
    return formatter<std::string_view>::format(e.message(), ctx);
  }
};

// {} of a type with a text form is ToString(v).
template <class T>
requires qm::HasToString<T>
struct formatter<T> : formatter<std::string_view> {
  template <class FormatContext>
  auto format(const T& v, FormatContext& ctx) const {
    return formatter<std::string_view>::format(ToString(v), ctx);
  }
};

}  // namespace fmt
