/*
 * Turns text, durations, floating-point numbers, errors and name/value lists into readable
 * strings, and parses durations back. Quote and ForLog share one escaping pass, which decodes
 * UTF-8 and looks code points up in a sorted range table. ParseDuration reads what FormatDuration
 * writes and quotes rejected input in its errors. Both float formatters start from the same
 * shortest digits and differ in when they use an exponent. No state is kept between calls.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace qm {
namespace {

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t v = 0;
  // Leads 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 only values past
  // U+10FFFF, so they get no length.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode: 0xe0 0x80 0x80 has valid
  // continuation bytes but decodes to 0, below the three-byte minimum of 0x800.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) ||
      (v >= 0xd800 && v <= 0xdfff)) {
    return 0;
  }
  *cp = v;
  return n;
}

// Code points above ASCII that are not printable and get a \u escape: the C1
// controls, the format characters (Cf), the spaces other than U+0020 (Zs), the
// line and paragraph separators, private use (Co) and the noncharacters. Sorted
// ranges, both ends included.
struct CodePointRange {
  char32_t first, last;
};
// The lookup is a binary search, so a new range must go in order and must not overlap its
// neighbours.
constexpr CodePointRange kUnprintable[] = {
    {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},      {0x61c, 0x61c},
    {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},      {0x8e2, 0x8e2},
    {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
    {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xe000, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
    {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

bool IsUnprintableCodePoint(char32_t cp) {
  if ((cp & 0xfffe) == 0xfffe) return true;  // U+xFFFE and U+xFFFF of every plane
  // Finds the first range that starts after cp, so only the one before it can contain cp. Both
  // 0x605 and 0x606 lead to 0x600-0x605; the first is inside, the second is past its end.
  const auto* it =
      std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                       [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(kUnprintable) && cp <= std::prev(it)->last;
}

// Appends `text` with what is not printable escaped; `quoted` also escapes the
// double quote and the backslash (inside quotes they would be ambiguous).
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += quoted ? "\\\"" : "\"";
          break;
        case '\\':
          out += quoted ? "\\\\" : "\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (IsPrintableAscii(c)) {
            out.push_back(static_cast<char>(c));
          } else {
            out += fmt::format("\\x{:02x}", c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = Utf8SequenceLength(text, i, &cp);
    if (n == 0) {
      // Only the one bad byte is escaped and skipped, so decoding resumes at the next: 0xe2 0x28
      // becomes \xe2 and a plain parenthesis.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (IsUnprintableCodePoint(cp)) {
      out += cp > 0xffff ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp))
                         : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text, /*quoted=*/true);
  out.push_back('"');
  return out;
}

// Returns a view of at most max bytes that does not split a UTF-8 character. If the first dropped
// byte is a continuation byte, the cut moves back to the lead: for the bytes 61 62 63 e2 82 ac and
// max 4, it moves from 4 to 3. A sequence has at most three continuation bytes, hence the bound,
// which also limits the loss on invalid text.
std::string_view CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80;
       ++back) {
    --cut;
  }
  return text.substr(0, cut);
}

std::string ForLog(std::string_view text) {
  std::string out;
  if (text.size() <= kLogTextBytes) {
    AppendEscaped(out, text, /*quoted=*/false);
    return out;
  }
  // The limit counts input bytes before escaping, so no escape is cut in half, but the result can
  // be longer than kLogTextBytes.
  AppendEscaped(out, CutText(text, kLogTextBytes), /*quoted=*/false);
  out += "...";
  return out;
}

// Drops a leading tag such as "[json.exception.parse_error.101] " and everything from "; last
// read: " on. Without that second marker find returns npos, and substr keeps the rest whole.
std::string JsonErrorReason(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t tag_end = what.find("] ");
    if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  }
  return std::string(what.substr(0, what.find("; last read: ")));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0";
  const bool negative = ns < 0;
  // Work in unsigned so that the most negative value does not overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  // Below one second: a single unit with a fraction ("1.5ms", "500ns").
  auto fraction = [](std::uint64_t v, std::uint64_t scale) {
    std::string s = std::to_string(v / scale);
    std::uint64_t rem = v % scale;
    if (rem == 0) return s;
    std::string digits;
    // Writes one digit per power of ten below scale, which keeps leading zeros: 1050000 over
    // 1000000 leaves 50000, giving "050000" and, once trailing zeros go, "1.05".
    for (std::uint64_t p = scale / 10; p > 0; p /= 10) {
      digits.push_back(static_cast<char>('0' + (rem / p) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fraction(u, 1000) + "\u00b5s";
  } else if (u < 1000000000) {
    out = fraction(u, 1000000) + "ms";
  } else {
    const std::uint64_t hours = u / 3600000000000ULL;
    u %= 3600000000000ULL;
    const std::uint64_t minutes = u / 60000000000ULL;
    u %= 60000000000ULL;
    // Smaller units are written even when zero, so exactly one hour gives "1h0m0s".
    const std::string seconds = fraction(u, 1000000000) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + seconds;
    } else {
      out = seconds;
    }
  }
  return negative ? "-" + out : out;
}

// Takes an optional sign, then number-and-unit pairs that are added up, such as "1h30m"; units may
// repeat and come in any order. Only a bare zero may omit its unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(original)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Exact integer arithmetic: a float sum would turn "1.1s" into 1099999999ns.
  // The magnitude may reach 2^63 so that the most negative duration parses.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    bool whole_overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      const auto digit = static_cast<std::uint64_t>(s[i] - '0');
      // Tests before multiplying, so whole never passes kLimit. Overflow is only noted here,
      // because a missing or unknown unit is reported first.
      if (whole > (kLimit - digit) / 10)
        whole_overflow = true;
      else
        whole = whole * 10 + digit;
    }
    const bool has_whole = i > 0;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      const std::size_t begin = ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
      fraction = s.substr(begin, i - begin);
    }
    // Either side of the point may be empty, so ".5s" and "1.s" pass while ".s" fails.
    if (!has_whole && fraction.empty()) return invalid();  // no digits at all
    s.remove_prefix(i);
    // The unit runs to the next digit or point, so the sign in "1h-2m" becomes part of an unknown
    // unit "h-".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      scale = 1000;
    else if (unit == "ms")
      scale = 1000000;
    else if (unit == "s")
      scale = 1000000000;
    else if (unit == "m")
      scale = 60000000000;
    else if (unit == "h")
      scale = 3600000000000;
    else if (unit.empty())
      return Fail("time: missing unit in duration " + Quote(original));
    else
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(original));
    if (whole_overflow || whole > kLimit / scale) return invalid();
    std::uint64_t value = whole * scale;
    // Fraction digits beyond what the unit can resolve are dropped.
    std::uint64_t part = 0;
    // Each digit is worth a tenth of the one before: the 5 in "1.5h" adds 5 x 360000000000 ns. The
    // loop stops before the worth falls below 1 ns, so "1.9ns" yields 1 ns.
    std::uint64_t unit_of_part = scale;
    for (char c : fraction) {
      if (unit_of_part < 10) break;
      unit_of_part /= 10;
      part += static_cast<std::uint64_t>(c - '0') * unit_of_part;
    }
    value += part;
    // Since part is less than scale, value cannot have wrapped before this check; comparing total
    // with kLimit - value keeps the sum from wrapping too.
    if (value > kLimit || total > kLimit - value) return invalid();
    total += value;
  }
  // 2^63 ns fits only as a negative value; the unsigned negation below then yields the smallest
  // int64.
  if (!negative && total == kLimit) return invalid();
  const std::int64_t ns =
      negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(ns);
}

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |v|:
// v = 0.d1d2d3... x 10^point.
void ShortestDigits(double v, std::string* digits, int* exponent) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 123.45 becomes "1.2345e+02", so digits is "12345" and exponent is 2, counted with the point
  // after the first digit.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  *exponent = std::stoi(std::string(s.substr(e + 1)));
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string PlainFromDigits(const std::string& digits, int exp) {
  // digits d1d2..dn with value d1.d2..dn x 10^exp
  std::string out;
  const int n = static_cast<int>(digits.size());
  // The cases follow where the point falls: "15" with exp -3 gets two zeros in front, "0.0015";
  // with exp 3 it is padded to "1500"; "12345" with exp 2 is split into "123.45".
  if (exp < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out = digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
          digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

}  // namespace

std::string FormatFloatGeneral(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // Negative zero compares equal to 0, so signbit is needed to keep its sign.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(v, &digits, &exp);
  std::string out = std::signbit(v) ? "-" : "";
  // Exponents from -4 to 5 use plain notation: 100000 stays as it is, while 1000000 becomes
  // "1e+06" and 0.00001 becomes "1e-05", the exponent padded to two digits.
  if (exp < -4 || exp > 5) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  return out + PlainFromDigits(digits, exp);
}

// Never writes an exponent, so the text can be long: 1e20 becomes a 1 and twenty zeros.
std::string FormatFloatPlain(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(v, &digits, &exp);
  return (std::signbit(v) ? "-" : "") + PlainFromDigits(digits, exp);
}

std::string_view TypeName(const Error& e) {
  // With no default case, compilers that check enum switches can warn about an unhandled
  // ErrorKind; the last return covers values outside the enumerators.
  switch (e.kind()) {
    case ErrorKind::kGeneric:
      return "Error";
    case ErrorKind::kTimeout:
      return "TimeoutError";
    case ErrorKind::kClosed:
      return "ClosedError";
    case ErrorKind::kRedisReply:
      return "RedisError";
    case ErrorKind::kNil:
      return "NilError";
    case ErrorKind::kHttpStatus:
      return "HttpStatusError";
    case ErrorKind::kProtocol:
      return "ProtocolError";
    case ErrorKind::kNotFound:
      return "NotFoundError";
    case ErrorKind::kLocked:
      return "LockedError";
  }
  return "Error";
}

// Builds text like "T{a:1, b:2}", or "T{}" without fields. Values are appended as given, so
// quoting or escaping is up to the caller.
std::string DebugRecord(std::string_view type, std::initializer_list<DebugField> fields) {
  std::string out(type);
  out += '{';
  bool first = true;
  for (const DebugField& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ':';
    out += f.value;
  }
  out += '}';
  return out;
}

}  // namespace qm
