/*
 * Pins the exact text produced by the duration, float, quoting, log and debug formatters. Tables
 * pair an input with its expected text, and the duration tests also feed formatted text back to
 * the parser. Two small structs stand for a caller's own types: one supplies ToString, the other
 * DebugString, and the generic formatters have to pick these up.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Once a larger unit is printed, the smaller ones down to seconds follow even when zero, so 1h is
// "1h0m0s". Below one second a single unit carries a decimal fraction, as in 1500ns, and zero has
// no unit at all.
TEST(FormatDuration, WritesLargestUnitsFirst) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-2s, "-2s"},
      {1500ns, "1.5\u00b5s"},
      {7ns, "7ns"},
      {5s, "5s"},
      {1h + 30min, "1h30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(ParseDuration, AcceptsUnitsAndRejectsGarbage) {
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*ParseDuration("300ms"), 300ms);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_EQ(*ParseDuration("-2m"), -120s);
  // The last three overflow in different ways: 9223372036854775808 is 2^63, one more than a signed
  // 64-bit count holds; 2562048h is 9223372800 s, past the limit of about 9223372036 s; the digits
  // of the third do not fit in 64 bits even before scaling.
  for (const char* bad : {"", "5", "1x", "s", "1..5s", "-", ".s", "9223372036854775808ns",
                          "2562048h", "99999999999999999999s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

// Fractions are exact (no float rounding), and every printed duration reads back.
TEST(ParseDuration, FractionsAreExactAndFormatRoundTrips) {
  // 2.3h has to be exactly 8280 s, and in "1.0000000001s" the tenth of a nanosecond is dropped.
  // The minimum has magnitude 2^63, which fits only as a negative count, so the range check
  // depends on the sign.
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"1.1s", 1100ms},
      {"0.3s", 300ms},
      {"2.3h", 8280s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000000001s", 1s},
      {"1.5us", 1500ns},
      {"1.5\xc2\xb5s", 1500ns},
      {"1h1m1.000000001s", 3661000000001ns},
      {"+5m", 300s},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT leaves the test here, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The minimum has no positive counterpart in 64 bits, so it cannot be formatted by negating it
  // first.
  const std::chrono::nanoseconds round_trips[] = {0ns,
                                                  1ns,
                                                  999ns,
                                                  1001us,
                                                  1100ms,
                                                  61s,
                                                  90min + 1ns,
                                                  -2s,
                                                  std::chrono::nanoseconds::max(),
                                                  std::chrono::nanoseconds::min()};
  for (std::chrono::nanoseconds d : round_trips) {
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
}

// The general form goes over to an exponent between 123456 and 1e6 at the large end and between
// 0.0001 and 1e-5 at the small end, with at least two exponent digits. The plain form writes the
// same digits out with zeros.
TEST(FormatFloat, ShortestForms) {
  const struct {
    double v;
    const char* general;
    const char* plain;
  } cases[] = {
      {123456, "123456", "123456"},
      {0.0001, "0.0001", "0.0001"},
      {1e6, "1e+06", "1000000"},
      {1.5e6, "1.5e+06", "1500000"},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1e23, "1e+23", "100000000000000000000000"},  // not the exact 99999999999999991611392
      {1e-5, "1e-05", "0.00001"},
      {-2.5, "-2.5", "-2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatGeneral(c.v), c.general);
    EXPECT_EQ(FormatFloatPlain(c.v), c.plain);
  }
  EXPECT_EQ(FormatFloatGeneral(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatPlain(std::numeric_limits<double>::infinity()), "+Inf");
}

// Outside text in a log line: nothing in it can end the line, move the terminal's
// cursor or make the line longer than the cap.
TEST(ForLog, EscapesWithoutQuotesAndCaps) {
  // Exactly as long as the cap, so it passes unchanged; with one more byte the text is cut and the
  // dots come on top of the cap.
  const std::string cap(kLogTextBytes, 'a');
  // After cap - 2 letters only two of these bytes would fit, so the whole character is dropped.
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.fault", "plain name.fault"},
      {"x.fault\n2026/01/01 [FATAL] forged", "x.fault\\n2026/01/01 [FATAL] forged"},
      {"\x1b[2J\r\t\x7f", "\\x1b[2J\\r\\t\\x7f"},
      {"quotes \" and \\ stay", "quotes \" and \\ stay"},
      {"bad \xff byte, line sep \xe2\x80\xa8", "bad \\xff byte, line sep \\u2028"},
      {cap, cap},
      {cap + "b", cap + "..."},
      // Cut before the sequence that straddles the cap, not inside it.
      {cap.substr(2) + euro, cap.substr(2) + "..."},
      {std::string(1 << 20, '\n'),
       [] {
         // The cap counts input bytes: kLogTextBytes line feeds are kept, and each becomes two
         // characters of output.
         std::string s;
         for (size_t i = 0; i < kLogTextBytes; ++i) s += "\\n";
         return s + "...";
       }()},
  };
  // Only the first 40 bytes label a failure, since one input is a megabyte long.
  for (const auto& [in, want] : cases) EXPECT_EQ(ForLog(in), want) << Quote(in.substr(0, 40));
}

// The bracketed tag goes from the front and everything from "; last read" on goes from the end;
// text with neither comes back unchanged.
TEST(JsonErrorReason, KeepsReasonAndPositionDropsTagAndExcerpt) {
  EXPECT_EQ(JsonErrorReason("[json.exception.parse_error.101] parse error at line 1, column 3: "
                            "syntax error while parsing value - invalid literal; last read: 'tr'"),
            "parse error at line 1, column 3: syntax error while parsing value - invalid literal");
  EXPECT_EQ(JsonErrorReason("no tag, no excerpt"), "no tag, no excerpt");
}

// Control bytes get a short escape such as \n, or else \x and two hex digits. The two bytes of a
// valid UTF-8 letter stay, while a lone 0xff is invalid and is escaped as a byte.
TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("l1\nl2\t\x01"), "\"l1\\nl2\\t\\x01\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  // Printable letters stay; invisible and private code points are escaped.
  const std::pair<const char*, const char*> code_points[] = {
      {"\u00e9\u4e2d", "\"\u00e9\u4e2d\""},
      {"a\u00a0b", "\"a\\u00a0b\""},           // no-break space
      {"\u200b", "\"\\u200b\""},               // zero-width space
      {"\u202e", "\"\\u202e\""},               // right-to-left override
      {"\u3000", "\"\\u3000\""},               // ideographic space
      {"\ue000", "\"\\ue000\""},               // private use
      {"\ufdd0\uffff", "\"\\ufdd0\\uffff\""},  // noncharacters
      {"\U000f0001", "\"\\U000f0001\""},       // private use, plane 15
      {"\U0001f600", "\"\U0001f600\""},        // an emoji is printable
  };
  for (const auto& [in, want] : code_points) EXPECT_EQ(Quote(in), want) << want;
}

struct Labelled {
  std::string label;
};
// Has to stay in the namespace of Labelled, so that argument-dependent lookup finds it from the
// formatting templates.
std::string ToString(const Labelled& l) { return "<" + l.label + ">"; }

TEST(Formatters, AgentTypesFormatWithBraces) {
  // The width applies to the finished text: "x" gets five spaces in front, and below "<b>" gets
  // one behind.
  EXPECT_EQ(fmt::format("{}|{:>6}|{}", Error("boom"), Error("x"), Labelled{"a"}),
            "boom|     x|<a>");
  EXPECT_EQ(fmt::format("{:<4}|", Labelled{"b"}), "<b> |");
}

TEST(Formatters, KindsAndFullFormsAreOurOwn) {
  const Error late("late", ErrorKind::kTimeout);
  // The type name follows the error's kind, not its C++ class, which is Error for each kind.
  EXPECT_EQ(std::string(TypeName(late)) + ": " + DebugValue(late),
            "TimeoutError: TimeoutError{message:\"late\"}");
  EXPECT_EQ(DebugValue(std::chrono::milliseconds(1500)), "1.5s");
  // A typed variable, because a bare nullptr has a type of its own and would not test the const
  // char* case.
  const char* null_text = nullptr;
  EXPECT_EQ(DebugValue(null_text) + "|" + DebugValue(1.5e6) + "|" + DebugValue(Labelled{"c"}),
            "<nil>|1.5e+06|<c>");
}

struct Inner {
  int n;
};
// DebugValue and RecordField use this for an Inner, which is how one record nests inside another.
std::string DebugString(const Inner& i) {
  return DebugRecord("pkg::Inner", {RecordField("N", i.n)});
}

// Strings are quoted and escaped, numbers and booleans stand bare, and a field with its own
// DebugString is printed through it.
TEST(DebugRecord, PrintsTypeFieldNamesAndSharpValues) {
  const Inner inner{3};
  EXPECT_EQ(DebugRecord("afd::Fault", {RecordField("Start", 17u), RecordField("Name", "a\"b"),
                                       RecordField("Rate", 0.5), RecordField("Ok", true),
                                       RecordField("In", inner)}),
            R"(afd::Fault{Start:17, Name:"a\"b", Rate:0.5, Ok:true, In:pkg::Inner{N:3}})");
  EXPECT_EQ(DebugRecord("x::Empty", {}), "x::Empty{}");
  EXPECT_EQ(DebugValue(inner), "pkg::Inner{N:3}");
  // An unordered_map has no fixed order, so DebugMap has to sort by key for stable text: host
  // comes before port.
  const std::unordered_map<std::string, std::string> creds{{"port", "6379"}, {"host", "h"}};
  EXPECT_EQ(DebugMap("Endpoint", creds), R"(Endpoint{"host":"h", "port":"6379"})");
}

}  // namespace
}  // namespace qm
