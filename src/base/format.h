// Text conversions shared by every message of the agent.
//
// Sprintf is printf-style formatting with the verbs the agent's messages use:
//   %v   default text form: text unchanged, Error as its message, durations as
//        "1m30s", floats in the shortest general form, bools as true/false
//   %#v  a record as Type{Field:value, ...} (types opt in with DebugString, below)
//   %q   a quoted text (Quote)
//   %T   the type's name in this code base: "int64_t", "double", "string",
//        "duration", an Error's kind ("TimeoutError", ...); types opt in with
//        TypeName, below
//   %s %d %x %X %o %c %f %e %g %%, with the usual flags, width and precision.
// A missing argument prints "%!v(MISSING)", an extra one is ignored.
//
// Types join in by ADL-found free functions in their own namespace:
//   std::string ToString(const T&)       for %v and %s
//   std::string DebugString(const T&)    for %#v (DebugRecord and DebugMap help)
//   std::string_view TypeName(const T&)  for %T
#pragma once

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
// This is the %v form of floats.
std::string FormatFloatGeneral(double v);
// Shortest round-trip text in plain decimal, never with an exponent ("100", "0.1",
// "1000000000000000000000").
std::string FormatFloatPlain(double v);

// The %T name of an Error: its kind ("Error", "TimeoutError", "ClosedError",
// "RedisError", "NilError", "HttpStatusError", "ProtocolError", "NotFoundError").
std::string_view TypeName(const Error& e);

namespace fmtarg {

// "int8_t" ... "int64_t", "uint8_t" ... "uint64_t" by signedness and size in bytes.
std::string IntegerTypeName(bool is_signed, std::size_t size);

// A formatting argument with its type erased.
struct Arg {
  enum class Kind { kSigned, kUnsigned, kFloat, kBool, kText, kPointer } kind = Kind::kText;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string text;   // kText: the %v/%s form
  std::string debug;  // %#v form
  std::string type;   // %T form
  const void* ptr = nullptr;
};

template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebugString = requires(const T& v) {
  { DebugString(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasTypeName = requires(const T& v) {
  { TypeName(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
Arg Make(const T& v) {
  Arg a;
  a.kind = Arg::Kind::kText;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
    a.type = "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kSigned;
    a.i = v;
    a.type = IntegerTypeName(true, sizeof(T));
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::kUnsigned;
    a.u = v;
    a.type = IntegerTypeName(false, sizeof(T));
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = Arg::Kind::kSigned;
    a.i = static_cast<std::int64_t>(v);
    a.type = "enum";
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.f = v;
    a.type = sizeof(T) == sizeof(float) ? "float" : "double";
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    a.text = v != nullptr ? std::string(v) : std::string("<nil>");
    a.debug = v != nullptr ? Quote(a.text) : a.text;
    a.type = "string";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.text = std::string(std::string_view(v));
    a.debug = Quote(a.text);
    a.type = "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    a.text = v.message();
    a.type = std::string(TypeName(v));
    a.debug = a.type + "{message:" + Quote(a.text) + "}";
  } else if constexpr (requires {
                         typename T::rep;
                         typename T::period;
                       }) {
    a.text = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    a.debug = a.text;
    a.type = "duration";
  } else if constexpr (std::is_pointer_v<T>) {
    a.kind = Arg::Kind::kPointer;
    a.ptr = static_cast<const void*>(v);
    a.type = "pointer";
  } else {
    static_assert(HasToString<T> || HasDebugString<T>,
                  "give the type ToString (and DebugString/TypeName) to format it");
    if constexpr (HasToString<T>) a.text = ToString(v);
    if constexpr (HasDebugString<T>) a.debug = DebugString(v);
    if constexpr (!HasToString<T>) a.text = a.debug;
    if constexpr (!HasDebugString<T>) a.debug = a.text;
    if constexpr (HasTypeName<T>) a.type = std::string(TypeName(v));
  }
  return a;
}

std::string Format(std::string_view format, const std::vector<Arg>& args);

// The %#v form of an argument.
std::string DebugText(const Arg& a);

}  // namespace fmtarg

// One field of DebugRecord: its name and its value in the %#v form.
struct DebugField {
  std::string name;
  std::string value;
};

template <class T>
DebugField RecordField(std::string_view name, const T& value) {
  return DebugField{std::string(name), fmtarg::DebugText(fmtarg::Make(value))};
}

// The %#v form of a record, for a type's DebugString:
//   DebugRecord("afd::Fault", {RecordField("Start", 17), RecordField("Name", "x")})
//     == R"(afd::Fault{Start:17, Name:"x"})"
// Texts are quoted, numbers plain, nested records use their own DebugString.
std::string DebugRecord(std::string_view type, std::initializer_list<DebugField> fields);

// The %#v form of a map, entries in ascending key order:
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
    out += fmtarg::DebugText(fmtarg::Make(entries[i]->first));
    out += ':';
    out += fmtarg::DebugText(fmtarg::Make(entries[i]->second));
  }
  out += '}';
  return out;
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmtarg::Format(format, std::vector<fmtarg::Arg>{fmtarg::Make(args)...});
}

}  // namespace qm
